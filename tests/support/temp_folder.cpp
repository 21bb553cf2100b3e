/*
 * Creates a uniquely named folder under /tmp when constructed and deletes it, with everything in
 * it, when destroyed. write, read and exists all take names relative to that folder. Construction
 * throws if the folder cannot be made, while the destructor never throws.
 */
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velcor::test {

TempFolder::TempFolder() {
  std::string pattern = "/tmp/velcor-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable buffer; on
  // success it then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Errors go into ec, so the destructor cannot throw while a failing test unwinds.
  std::filesystem::remove_all(path_, ec);
}

void TempFolder::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string TempFolder::read(const std::string& name) const {
  std::ifstream in(std::filesystem::path(path_) / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool TempFolder::exists(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path_) / name, ec);
}

}  // namespace velcor::test
