// The unit tests' entry: GoogleTest's own main, after the process-wide
// OpenSSL setting the app and the headless driver make first.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
  // The tests open SSH sessions in this process: OpenSSL's own clean-up at
  // exit would free its locks while a runtime thread may still be closing an
  // SSH channel (which draws random bytes).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
