// libFuzzer target for everything the library reads from its caller before
// the engine sees it: the three parameter texts and the text decoding, and
// the fault rules it reads from its environment. The first byte picks the
// reader, the rest is its input.
#include "faults.h"
#include "params.h"
#include "service.h"
#include "text.h"
#include "ttsclient.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void decode(const std::string &input, ttsclient::Encoding encoding) {
    std::string utf8;
    const int code =
        ttsclient::decodeText(input.data(), static_cast<unsigned>(input.size()), encoding, utf8);
    if (code != 0) {
        check(code == TTS_ERR_EMPTY_TEXT || code == TTS_ERR_TEXT_TOO_LONG ||
              code == TTS_ERR_TEXT_ENCODING);
        return;
    }
    // What the engine receives is valid UTF-8 without NUL, before and after
    // the digits are spelled out.
    const std::string spelled = ttsclient::spellDigits(utf8);
    const std::string *const texts[] = {&utf8, &spelled};
    for (const std::string *text : texts) {
        std::string again;
        check(ttsclient::decodeText(text->data(), static_cast<unsigned>(text->size()),
                                    ttsclient::Encoding::Utf8, again) == 0 &&
              again == *text);
    }
    for (char c : spelled)
        check(c < '0' || c > '9');
}

// Accepted rules are within their bounds, and applying them to every entry
// point stays within the bounds too.
void faultRules(const std::string &input) {
    ttsclient::FaultRules rules;
    if (ttsclient::parseFaultRules(input, rules)) {
        check(rules.count <= ttsclient::FaultRules::kMaxRules);
        for (std::size_t i = 0; i < rules.count; ++i) {
            const ttsclient::FaultRule &r = rules.rules[i];
            check(r.call <= ttsclient::FaultRules::kMaxCall);
            if (r.audio.any())
                check(r.entry == ttsclient::Entry::TtsAudioGet && r.code == 0 && !r.delay &&
                      r.audio.dc >= -32768 && r.audio.dc <= 32767);
            else
                check(r.delay ? r.code == 0 && r.delayMs <= ttsclient::FaultRules::kMaxDelayMs
                              : r.code != 0 && r.delayMs == 0);
        }
    } else {
        check(rules.count == 0);
    }
    ttsclient::Faults faults(input.c_str());
    for (std::size_t e = 0; e < ttsclient::kEntryCount; ++e) {
        const ttsclient::Fault fault = faults.next(static_cast<ttsclient::Entry>(e));
        check(fault.delayMs <= ttsclient::FaultRules::kMaxDelayMs);
    }
}

// An accepted service profile is within its bounds.
void serviceProfile(const std::string &input) {
    ttsclient::ServiceProfile p;
    if (!ttsclient::parseServiceProfile(input, p))
        return;
    check(p.firstMs <= ttsclient::ServiceProfile::kMaxFirstMs);
    check(p.rate == 0 || (p.rate >= ttsclient::ServiceProfile::kMinRate &&
                          p.rate <= ttsclient::ServiceProfile::kMaxRate));
    check(p.blockMs == 0 || (p.blockMs >= ttsclient::ServiceProfile::kMinBlockMs &&
                             p.blockMs <= ttsclient::ServiceProfile::kMaxBlockMs));
    check(p.jitterMs <= ttsclient::ServiceProfile::kMaxJitterMs);
    check(p.seed <= ttsclient::ServiceProfile::kMaxSeed);
    check(p.sessions <= ttsclient::ServiceProfile::kMaxSessions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 7) {
    case 0: {
        ttsclient::LoginParams login;
        if (ttsclient::parseLoginParams(input.c_str(), login) == 0)
            check(login.appid.size() == 8 && !login.workDir.empty());
        break;
    }
    case 1: {
        ttsclient::SessionParams session;
        if (ttsclient::parseSessionParams(input.c_str(), session) == 0)
            check(!session.voiceName.empty() &&
                  (session.sampleRate == 16000 || session.sampleRate == 8000) &&
                  session.speed >= 0 && session.speed <= 100 && session.volume >= 0 &&
                  session.volume <= 100 && session.pitch >= 0 && session.pitch <= 100 &&
                  session.digitMode >= 0 && session.digitMode <= 3);
        break;
    }
    case 2:
        ttsclient::checkTextPutParams(input.c_str());
        break;
    case 3:
        decode(input, ttsclient::Encoding::Gb2312);
        break;
    case 4:
        decode(input, ttsclient::Encoding::Utf8);
        break;
    case 5:
        faultRules(input);
        break;
    case 6:
        serviceProfile(input);
        break;
    }
    return 0;
}
