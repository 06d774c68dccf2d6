// Stand-in for OpenSSL's RAND_bytes in the Windows test build, where OpenSSL has no mingw
// build on this machine. Only the declaration the app's sources include; standins.cpp
// serves it from the system's random source.
#pragma once

extern "C" int RAND_bytes(unsigned char* buf, int num);
