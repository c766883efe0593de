// Process entry.
#include "ui-host/process_entry.h"

int main(int argc, char** argv) { return halvit::processMain(argc, argv); }
