// The order in which the broadcast loops go through a play list, and the
// search that skips entries which cannot be opened.
#include <gtest/gtest.h>

#include <set>

#include "ui/PlayOrder.h"

using play_order::firstPlayable;
using play_order::following;

TEST(PlayOrder, Following)
{
    struct Case {
        int index, count;
        bool wrap;
        int expected;
    };
    // An index at or past count acts like one beyond the last entry: 5 in a list of 3 wraps to 0,
    // or without wrapping lands on the end, 3. An empty list gives 0 either way, which is its end.
    const Case cases[] = {
        {0, 3, false, 1}, {1, 3, false, 2}, {2, 3, false, 3},  // the last one's follower is the end
        {2, 3, true, 0},                                        // wrapped around
        {0, 1, true, 0},  {0, 1, false, 1},                     // a one-entry list
        {0, 0, true, 0},  {0, 0, false, 0},                     // an emptied list: its end
        {5, 3, true, 0},  {5, 3, false, 3},                     // beyond a list that got shorter
    };
    // The stream message names the failing case by index, count and wrap flag, so one broken row
    // shows which input it was.
    for (const Case& c : cases)
        EXPECT_EQ(following(c.index, c.count, c.wrap), c.expected)
            << c.index << " of " << c.count << (c.wrap ? " wrapping" : "");
}

// firstPlayable tries indexes from start by calling the callback on each and stops at the first
// that opens. Every index that failed before it is reported in skipped, with the reason the
// callback wrote.
TEST(PlayOrder, FirstPlayableSkipsWhatDoesNotOpen)
{
    struct Case {
        const char* name;
        int start, count;
        bool wrap;
        std::set<int> bad;
        int found;
        std::vector<int> tried;
        bool wholePassFailed;
    };
    // With wrapping, a search covers at most one pass: from 1 in a list of 3 it tries 1, 2, 0 and
    // stops with wholePassFailed set. Without wrapping it stops at the end of the list, and in
    // these cases wholePassFailed is set only when the search began at 0. A start outside 0 to
    // count-1 tries nothing and finds -1.
    const Case cases[] = {
        {"good entry", 0, 3, false, {}, 0, {0}, false},
        {"bad entry skipped", 1, 3, false, {1}, 2, {1, 2}, false},
        {"two bad in a row", 0, 4, false, {0, 1}, 2, {0, 1, 2}, false},
        {"bad last entry ends the list", 2, 3, false, {2}, -1, {2}, false},
        {"bad last entries, list ends", 1, 3, false, {1, 2}, -1, {1, 2}, false},
        {"bad last entry, wrapping", 2, 3, true, {2}, 0, {2, 0}, false},
        {"only the entry before the start opens", 2, 4, true, {2, 3, 0}, 1, {2, 3, 0, 1}, false},
        {"nothing opens, from the top", 0, 3, false, {0, 1, 2}, -1, {0, 1, 2}, true},
        {"nothing opens, wrapping: one pass", 1, 3, true, {0, 1, 2}, -1, {1, 2, 0}, true},
        {"one bad entry, wrapping", 0, 1, true, {0}, -1, {0}, true},
        {"empty list", 0, 0, true, {}, -1, {}, false},
        {"start past the end", 3, 3, false, {}, -1, {}, false},
        {"negative start", -1, 3, true, {}, -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> tried;
        // The callback records every index it is asked about, so the order of tries is checked as
        // well as the result.
        const play_order::Search s = firstPlayable(c.start, c.count, c.wrap, [&](int i, QString& reason) {
            tried.push_back(i);
            if (!c.bad.count(i)) return true;
            reason = QStringLiteral("bad %1").arg(i);
            return false;
        });
        EXPECT_EQ(s.found, c.found);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(s.wholePassFailed, c.wholePassFailed);
        std::vector<int> skipped;
        for (const play_order::Skip& k : s.skipped) {
            skipped.push_back(k.index);
            EXPECT_EQ(k.reason, QStringLiteral("bad %1").arg(k.index));
        }
        // Skips are exactly the tries minus the found entry, which is always the last try when the
        // search succeeds; when nothing opens, every try is a skip.
        std::vector<int> expectedSkipped = c.tried;
        if (c.found >= 0) expectedSkipped.pop_back();
        EXPECT_EQ(skipped, expectedSkipped);
    }
}
