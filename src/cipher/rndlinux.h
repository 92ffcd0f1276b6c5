// The entropy gatherer of this system, built into the program as an
// internal extension module: the kernel's random source through getrandom(2).
#pragma once

// Registers the module with the extension modules (once; later calls do
// nothing).
void rndlinux_register();
