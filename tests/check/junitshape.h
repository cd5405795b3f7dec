// Reads a JUnit file the way its consumers do: the faults in its structure
// (what the Jenkins junit-10 schema and the strict Ant schema, with the
// root's totals taken off, would refuse, and totals that do not add up),
// and its content as lines to compare.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <ostream>

struct JUnitRead {
    QStringList faults;  // empty for a well-formed file
    // "testsuites tests=T failures=F errors=E time=S", then per suite
    // "suite NAME tests=T failures=F errors=E time=S" and per testcase
    // "SUITE/NAME time=S" with " failure|error TYPE: MESSAGE" and " | TEXT"
    // when it has them (line ends in TEXT as "\n").
    QStringList lines;
};

JUnitRead ReadJUnit(const QByteArray &xml);

// Readable strings in test failures.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }
