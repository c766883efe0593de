// Signing in to the wall: PIN, trusted machine, join requests, sign-out and
// the discovery site key. Until sign-in is built, each request tells the UI
// so.
#include "app/app_controller.h"

namespace halvit {

void AppController::setSiteKey(const std::string&) { notAvailableYet("setSiteKey"); }
void AppController::login(const std::string&) { notAvailableYet("login"); }
void AppController::loginTrusted() { notAvailableYet("loginTrusted"); }
void AppController::requestJoin() { notAvailableYet("requestJoin"); }
void AppController::cancelJoin() { notAvailableYet("cancelJoin"); }
void AppController::logout() { notAvailableYet("logout"); }

}  // namespace halvit
