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

void reset() {
    script() = Script{};
    calls().clear();
}

std::vector<std::string> callNames() {
    std::vector<std::string> names;
    for (const auto &c : calls())
        names.push_back(c.name);
    return names;
}

} // namespace fake
