// VelcorPDF: one process, one window.

#include "lib/startup.hpp"
#include "platform/gtk/layer.hpp"

[[noreturn]] void program_entry() { velcor::run_application(velcor::gtk::framework()); }

int main() { program_entry(); }
