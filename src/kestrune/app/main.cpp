/*
 * Program entry: passes the command line to run_application and returns its result.
 */
#include "app/app.h"

int main(int argc, char** argv) {
    return kestrune::run_application(argc, argv);
}
