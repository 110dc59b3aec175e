#include "cli/frame.hpp"

int main(int argc, char** argv) { return marlevo::cli::main(argc, argv); }
