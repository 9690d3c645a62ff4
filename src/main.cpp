// Palisandrix: the desktop program, with the page packed into it.
#include "framework/app_main.hpp"

int main(int argc, char** argv) { return pal::framework::app_main(argc, argv, pal::framework::packed_assets()); }
