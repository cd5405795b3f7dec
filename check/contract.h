// The interface contract: named checks that call the speech library
// directly, each in its own child process with a time-out. A correct
// library answers every misuse with a non-zero code, without crashing or
// hanging, answers the good calls with 0, and ends a session in the middle
// of a long synthesis within 500 ms.
#pragma once

#include "children.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace check {

// The names of the checks, in the order they run.
QStringList ContractCheckNames();

// The child's part of check index: loads the library (LibraryPath()), logs
// in with the AppId setting where the check needs it, and sends every call
// and its code, then the verdict.
ChildTask ContractTask(int index);

// The check's entry in the report: check, ok, outcome (pass, fail,
// crashed, hung, interrupted), detail, codes.
QJsonObject ContractRecord(int index, const ChildOutcome &outcome, double timeoutS);

} // namespace check
