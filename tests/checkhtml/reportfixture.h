// Hand-made reports in the JSON form of ttsprobe-check --json, and small
// generated WAV files for their out-dir.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace fixture {

// Mono 16-bit PCM WAV at `rate`, written with libsndfile. False on failure.
bool WriteWav(const QString &path, const std::vector<int16_t> &samples, int rate = 16000);

// A voice-like test signal: harmonics of a gliding pitch under a syllable
// envelope, with `lead` and `trail` seconds of silence around it.
std::vector<int16_t> Speechlike(double seconds, double lead = 0.2, double trail = 0.3,
                                int rate = 16000, unsigned seed = 1);

// A steady sine.
std::vector<int16_t> Tone(double seconds, double hz, double amplitude, int rate = 16000);

// The calls of one ordinary run: login, version, begin, put, `fetches`
// fetches of `block` bytes 150 ms apart (one empty, the last with status
// 2), session end, logout.
QJsonArray Calls(int fetches, int block = 3200);

// One run as the checker records it. `ok` false adds `problem`.
QJsonObject Run(const QString &caseId, const QString &voice, bool ok, const QString &output,
                const QString &problem = QString());

// A whole report over `runs`, with per-speaker summary, a regression and a
// contract table. `outDir` empty means null.
QJsonObject Report(const QJsonArray &runs, const QString &outDir);

} // namespace fixture
