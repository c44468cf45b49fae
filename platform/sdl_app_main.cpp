// Process entry: drives the application callbacks the way SDL3's callback
// entry does. Linked only into the program, never into a library.
#include "platform/sdl3.h"

namespace {

// Runs before the constructors of the program and of its libraries: from
// its first instant the program ends on SIGTERM or SIGINT the orderly way.
void install_terminate_first(int, char**, char**) { SDL_AdapterInstallTerminateHandlers(); }
__attribute__((section(".preinit_array"), used)) void (*const kInstallTerminateFirst)(int, char**, char**) =
    install_terminate_first;

}  // namespace

int main(int argc, char** argv) {
  SDL_AdapterInstallTerminateHandlers();
  void* appstate = nullptr;
  SDL_AppResult r = SDL_AppInit(&appstate, argc, argv);
  while (r == SDL_APP_CONTINUE) {
    SDL_Event e;
    while (r == SDL_APP_CONTINUE && SDL_PollEvent(&e)) r = SDL_AppEvent(appstate, &e);
    if (r == SDL_APP_CONTINUE) r = SDL_AppIterate(appstate);
  }
  SDL_AppQuit(appstate, r);
  return r == SDL_APP_FAILURE ? 1 : 0;
}
