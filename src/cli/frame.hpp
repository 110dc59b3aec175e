// The process frame: signals, dispatch, final error and exit status.
#pragma once

namespace marlevo::cli {

int main(int argc, char** argv);

}  // namespace marlevo::cli
