// Included first in every C++ file of the Windows build. <windows.h> defines `near`
// and `far` as empty macros, and the tests name the two ends of a socket pair so.
#pragma once
#include <winsock2.h>
#include <windows.h>
#undef near
#undef far
