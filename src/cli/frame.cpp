#include "cli/frame.hpp"

namespace marlevo::cli {

int main(int, char**) { return 1; }

}  // namespace marlevo::cli
