// What the JUnit file shows of a run or check beyond its verdict, recorded
// in the report so that --from writes the same file from the JSON alone.
#pragma once

#include "children.h"

#include <QJsonObject>

namespace check {

// Adds wall_ms, the time from the child's turn to its end (a hung child's
// is its time-out), and for a run (which has no outcome yet) its outcome:
// "interrupted", "hung", "crashed" (ended by a signal or a non-zero exit),
// else "pass" or "fail" by its ok.
void AddChildFacts(QJsonObject *record, const ChildOutcome &outcome);

} // namespace check
