#include "cli/app.hpp"

int main(int argc, char** argv) { return kestrune::cli::main(argc, argv); }
