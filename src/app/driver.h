// The program's entry point: one run, one archive.
#pragma once

int RunVelmorze(int argc, char** argv);
