#pragma once
// Standard output and standard error of this process into files for the
// life of the object, so a command-line mode run in-process can be read
// back as a user would see it.
#include <string>

namespace halvit::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string out() const;
  std::string err() const;

 private:
  struct Stream {
    int fd;
    int saved = -1;
    std::string path;
  };
  static void redirect(Stream& stream, const std::string& path);
  static void restore(Stream& stream);
  static std::string read(const Stream& stream);

  Stream out_{1, -1, {}};
  Stream err_{2, -1, {}};
};

}  // namespace halvit::testing
