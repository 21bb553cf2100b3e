// VelcorPDF: one process, one window.

#include "lib/startup.hpp"
#include "platform/gtk/layer.hpp"

#include <openssl/crypto.h>

[[noreturn]] void program_entry(bool automation) {
  // OpenSSL's own clean-up at exit would free its locks while a runtime
  // thread may still be closing an SSH channel (which draws random bytes).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  velcor::run_application(velcor::gtk::framework(automation));
}

int main(int argc, char** argv) { program_entry(velcor::gtk::automation_requested(argc, argv)); }
