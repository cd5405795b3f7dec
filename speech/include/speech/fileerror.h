// Errors of the file layer. They are raised, not reported: they pass
// through every closing step of a conversion and out to the caller, whose
// error handler shows what().
#pragma once

#include <stdexcept>
#include <string>

namespace speech {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The output file could not be created: names the full path and the
// system's reason, e.g. Cannot create file "/home/u/tmp.wav". Permission denied
class FileCreateError : public FileError {
public:
    FileCreateError(const std::string &fullPath, int errnum);
    // The same with a reason of the program's own.
    FileCreateError(const std::string &fullPath, const std::string &reason);
};

// An append wrote fewer bytes than asked: "Stream write error". With a
// reason, the block was not written at all: "Stream write error: " and why.
class StreamWriteError : public FileError {
public:
    StreamWriteError();
    explicit StreamWriteError(const std::string &reason);
};

} // namespace speech
