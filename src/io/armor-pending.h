// Stand-in for the front end's exit path, which is not yet available on
// this branch; deleted when the real program_exit arrives.
#pragma once

[[noreturn]] void program_exit(int code);
