// Prints the AppId setting as this program finds it, for tests that copy
// the program into a scratch prefix's bin/ beside a default configuration:
//   found=<0|1> valid=<0|1> value=<value as read>
#include "speech/settings.h"

#include <cstdio>

int main() {
    const speech::AppIdSetting s = speech::ReadAppIdSetting();
    std::printf("found=%d valid=%d value=%s\n", s.found ? 1 : 0, s.valid ? 1 : 0, s.value.c_str());
    return 0;
}
