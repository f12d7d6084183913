/*
 * Starts the desktop shell with the process arguments.
 */
#include "desktop/shell.h"

int main(int argc, char** argv) {
  ruskel::desktop::run_app(argc, argv);
}
