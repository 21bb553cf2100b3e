#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 and
// localhost, made at run time, as PEM files in a temporary folder.

#include "support/temp_folder.hpp"

#include <string>

namespace velcor::test {

class TestPki {
 public:
  TestPki();
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TempFolder folder_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace velcor::test
