// VelcorPDF: one process, one window.

#include "lib/startup.hpp"
#include "platform/gtk/layer.hpp"

[[noreturn]] void program_entry(bool automation) {
  velcor::run_application(velcor::gtk::framework(automation));
}

int main(int argc, char** argv) { program_entry(velcor::gtk::automation_requested(argc, argv)); }
