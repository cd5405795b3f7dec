/*
 * Keeps the fake library's script, call record and load count in function-local statics made on
 * first use; reset() clears all three.
 */
#include "fakecontrol.h"

namespace fake {

Script &script() {
    static Script s;
    return s;
}

std::vector<Call> &calls() {
    static std::vector<Call> c;
    return c;
}

int &loads() {
    static int n = 0;
    return n;
}

void reset() {
    script() = Script{};
    calls().clear();
    loads() = 0;
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const auto &c : calls())
        names.push_back(c.name);
    return names;
}

} // namespace fake
