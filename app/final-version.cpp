/*
 * Starts the program, passing a factory so the window is built after the application object.
 */
#include "app/MainApplication.h"
#include "app/startup.h"

#include <memory>

int main(int argc, char** argv) {
    pelquin::run_application(argc, argv,
                             [] { return std::make_unique<pelquin::MainApplication>(); });
}
