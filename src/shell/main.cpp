/*
 * Runs `sx::app_run` with the command line; exits with 0 if it returns.
 */
#include "shell/app_run.hpp"

int main(int argc, char** argv) { sx::app_run(argc, argv); }
