#pragma once
// One running copy per user: a lock file in the user's runtime folder. A lock
// left behind by a copy that died is taken over; a live copy's lock never
// goes stale with age.

#include <QLockFile>
#include <QString>

namespace corvane {

class single_instance {
public:
    explicit single_instance(const QString& lock_path = default_lock_path());
    // True when this process holds the lock (released when this object ends).
    bool acquired() const { return acquired_; }

    // "Corvane.lock" in the per-user runtime folder.
    static QString default_lock_path();

private:
    QLockFile lock_;
    bool acquired_ = false;
};

}  // namespace corvane
