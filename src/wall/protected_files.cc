#include "wall/protected_files.h"

#include <cstring>
#include <mutex>
#include <set>

#include "diagnostics/app_data.h"
#include "diagnostics/atomic_file.h"
#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "os/kept_files.h"
#include "os/protected_data.h"

namespace halvit {
namespace {

// The fallback key, and a file that cannot be opened, are worth one warning
// per process and file.
bool firstUse(const std::string& file) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mu);
  return warned.insert(file).second;
}

// Why the key file gave no key, in words; empty when it did (or was not needed).
std::string keyFileWords(const std::string& keyFile, const os::KeyFileProblem& problem) {
  using Why = os::KeyFileProblem::Why;
  switch (problem.why) {
    case Why::refused: {
      os::KeptBytes found;
      found.state = os::KeptBytes::State::refused;
      found.refusal = problem.refusal;
      return keptFileRead(keyFile, found).problem;
    }
    case Why::openToOthers: return "other users can read or write it";
    case Why::notAKey: return "it holds " + std::to_string(problem.size) + " bytes, not a key's 32";
    case Why::cannotMake: return std::string("it cannot be made (") + std::strerror(problem.error) + ")";
    case Why::none: break;
  }
  return {};
}

void sayKeyFile(const std::string& keyFile, const os::KeyFileProblem& problem) {
  const std::string why = keyFileWords(keyFile, problem);
  if (!why.empty() && firstUse(keyFile + "\n" + why))
    logLine("error", "protected files: the key file " + printableText(keyFile) + " cannot be used: " +
                         printableText(why) + " - the sign-in token and the site key it seals are not read or kept");
}

}  // namespace

std::string protectedFilePath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return {};
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/" + name + ".bin";
}

std::string protectionKeyFilePath() {
  const std::string dir = localDataDir();
  return dir.empty() ? std::string() : dir + "/protected-data.key";
}

std::string readProtectedFile(const std::string& name) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return {};
  // A secret planted by someone else (another user's file, a hard link,
  // a symbolic link), or no file at all (a FIFO, 8 GiB), is none of ours.
  const KeptFileRead read = readKeptFile(path);
  if (read.state == KeptFileRead::State::refused) {
    if (firstUse(path + "\n" + read.problem))
      logLine("error", "protected files: " + printableText(path) + " cannot be read: " + printableText(read.problem) +
                           " - it is not used");
    return {};
  }
  const std::string& blob = read.bytes;
  if (blob.empty()) return {};
  const std::string keyFile = protectionKeyFilePath();
  os::KeyFileProblem keyProblem;
  auto data = os::unprotectData(blob, keyFile, &keyProblem);
  sayKeyFile(keyFile, keyProblem);
  // Said once: the secret is gone for the program, and the user's next
  // sign-in (or site key) takes its place.
  if (!data && firstUse(path))
    logLine("warn", "protected files: " + printableText(path) +
                        " cannot be opened (damaged, or sealed with a key that is not available now) - it is "
                        "not used, and the next sign-in or site key replaces it");
  return data.value_or(std::string());
}

bool writeProtectedFile(const std::string& name, const std::string& data) {
  const std::string path = protectedFilePath(name);
  if (path.empty()) return false;
  const std::string keyFile = protectionKeyFilePath();
  const os::SealedData sealed = os::protectData(data, keyFile);
  sayKeyFile(keyFile, sealed.keyFile);
  if (sealed.blob.empty()) return false;
  if (sealed.source == os::ProtectionKeySource::keyFile && firstUse(keyFile)) {
    logLine("warn", "protected files: no unlocked Secret Service collection answered; the key "
                      "that seals them is kept in the user-only file " + keyFile);
  }
  return writeFileAtomic(path, sealed.blob);
}

void deleteProtectedFile(const std::string& name) {
  const std::string path = protectedFilePath(name);
  if (!path.empty()) os::removeKeptFile(path);
}

}  // namespace halvit
