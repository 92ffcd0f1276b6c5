// The process-wide random pool.
#pragma once

// Stirs cheap timing data into the pool.
void fast_random_poll();
