// Zanfi: a one-window front end for Anime Studio's command-line renderer.
#include "app/frontend.h"

int main(int argc, char** argv) {
  if (!FrontendStart(&argc, &argv)) {
    // No window could ever ask to close: leave at once.
    FrontendStop();
    return 1;
  }
  FrontendLoop();
  FrontendStop();
  return 0;
}
