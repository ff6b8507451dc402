/*
 * Exercises the speaker database end to end: matching and creating speakers, numbering them,
 * loading, merging, removing and saving them. Embeddings are unit vectors at chosen angles, so the
 * cosine distance between two in the same plane is 1 - cos of the angle between them, and
 * different axes are 1 apart, beyond the default threshold of 0.84. Databases read a manual clock,
 * which makes times exact, and log lines are compared as whole text. Reading the captured lines
 * also clears them, so the order of calls and checks within a test matters. Several tests copy a
 * database to try two settings from one starting state.
 */
#include "aurelon/diarizer/clustering/SpeakerManager.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/diarizer/clustering/SpeakerStoredForms.h"
#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A unit vector of 256 values at `angle` radians from axis `axis`, turning toward the next axis.
std::vector<float> atAngle(double angle, std::size_t axis = 0) {
    // Cosine and sine on two neighbouring axes give length 1 for any angle, including negative
    // ones. The second axis wraps round, so axis 255 turns toward axis 0 instead of writing past
    // the end.
    std::vector<float> v(SpeakerManager::embeddingSize, 0.0f);
    v[axis] = static_cast<float>(std::cos(angle));
    v[(axis + 1) % v.size()] = static_cast<float>(std::sin(angle));
    return v;
}

std::vector<float> axis(std::size_t k) {
    return atAngle(0, k);
}

// Builds a speaker with 1 second of speech. Its history entries, "R0", "R1" and so on, repeat the
// main embedding, and two records built here share those segment ids, so tests count entries
// rather than identify them.
Speaker record(const std::string& id, std::vector<float> embedding, bool permanent = false, int raws = 0) {
    Speaker speaker(id, "Name " + id, embedding, 1.0f, std::nullopt, std::nullopt, permanent);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    for (int i = 0; i < raws; ++i)
        speaker.rawEmbeddings.emplace_back("R" + std::to_string(i), embedding, speaker.createdAt);
    VOXTIL_GCC12_WARNINGS_END
    return speaker;
}

class SpeakerManagerTest : public ::testing::Test {
protected:
    // The database stores a pointer to this clock, so the clock is declared first and destroyed
    // last. The same holds for the local databases in the tests, which borrow it too.
    platform::dispatch::ManualClock clock;
    testing::LogCapture logs;
    SpeakerManager database{0.84f, 0.56f, 1.0f, 2.0f, clock};

    // Lines logged by the database since the last call.
    Lines taken() {
        // Other categories write to the same capture, so only this category's lines are returned;
        // the clear afterwards drops the others as well.
        Lines lines;
        for (const auto& line : logs.lines())
            if (line.find(" SpeakerManager: ") != std::string::npos) lines.push_back(line);
        logs.clear();
        return lines;
    }
};

TEST_F(SpeakerManagerTest, NumbersNewSpeakersFromOne) {
    const auto first = database.assignSpeaker(axis(0), 2.0f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->duration, 2.0f);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_EQ(first->createdAt, clock.wallNow());
    EXPECT_EQ(first->updatedAt, clock.wallNow());
    ASSERT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->rawEmbeddings[0].segmentId.size(), 36u);
    EXPECT_EQ(first->currentEmbedding, axis(0));
    // With no stored speaker to compare against, the closest distance stays infinite, and that is
    // what the line prints.
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Created new speaker 1 (distance to closest: inf)"});

    // Speech of exactly 1.0 s meets the minimum, which is inclusive. Axis 5 is orthogonal to axis
    // 0, so the distance is 1.0 and no match is possible; the confidence and the name passed here
    // leave no trace in the record.
    const auto second = database.assignSpeaker(axis(5), 1.0f, 0.3f, std::nullopt, std::string("ignored"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "2");
    EXPECT_EQ(second->name, "Speaker 2");
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Created new speaker 2 (distance to closest: 1.0)"});
    EXPECT_EQ(database.speakerCount(), 2u);
}

TEST_F(SpeakerManagerTest, NumberingFollowsLoadsResetsAndUpserts) {
    // Each case brings a fresh database into some state and names the id that the next created
    // speaker must get.
    struct Case {
        const char* name;
        std::function<void(SpeakerManager&)> prepare;
        const char* nextId;
    };
    const Case cases[] = {
        {"known 3 and abc",
         [](SpeakerManager& db) {
             // Only numeric ids take part in the numbering: the highest is 3, so "abc" has no say
             // and 4 comes next.
             db.initializeKnownSpeakers({record("3", axis(1)), record("abc", axis(2))});
         },
         "4"},
        {"reset keeping permanent 2 and 7",
         [](SpeakerManager& db) {
             // The reset keeps the permanent 2, 7 and x and drops 9. Numbering resumes above the
             // highest number kept, 7, and not above the highest ever seen.
             db.initializeKnownSpeakers({record("2", axis(1), true), record("7", axis(2), true),
                                         record("9", axis(3)), record("x", axis(4), true)});
             db.reset(true);
         },
         "8"},
        {"reset keeping nothing numeric",
         [](SpeakerManager& db) {
             // The only survivor is x, which is not a number, so numbering goes back to 1 although
             // 9 was in use before.
             db.initializeKnownSpeakers({record("9", axis(3)), record("x", axis(4), true)});
             db.reset(true);
         },
         "1"},
        {"upsert 12 when next is 3",
         [](SpeakerManager& db) {
             // Two assignments take 1 and 2 and leave 3 as the next number; the upsert of 12 then
             // pushes it to 13.
             db.assignSpeaker(axis(1), 2);
             db.assignSpeaker(axis(2), 2);
             db.upsertSpeaker(record("12", axis(3)));
         },
         "13"},
        {"upsert x leaves the counters",
         [](SpeakerManager& db) {
             db.assignSpeaker(axis(1), 2);
             db.upsertSpeaker(record("x", axis(3)));
         },
         "2"},
        {"upsert of a lower number leaves the counters",
         [](SpeakerManager& db) {
             // Once 12 has set the next number to 13, the ids "-4" and "+5" must not pull it back.
             db.upsertSpeaker(record("12", axis(3)));
             db.upsertSpeaker(record("-4", axis(4)));
             db.upsertSpeaker(record("+5", axis(5)));
         },
         "13"},
        // Loading counts only the incoming records that went in; a number a stored record already
        // holds is stepped over when the speaker is created.
        {"loading nothing onto a database holding 1 restarts at 1, which is taken",
         [](SpeakerManager& db) {
             db.initializeKnownSpeakers({record("1", axis(1))});
             db.initializeKnownSpeakers({});
         },
         "2"},
        {"a skipped id does not count",
         [](SpeakerManager& db) {
             // The default mode skips the second 5, so that load counts only 2 and sets the next
             // number to 3, below the stored 5 but free.
             db.initializeKnownSpeakers({record("5", axis(1))});
             db.initializeKnownSpeakers({record("5", axis(2)), record("2", axis(3))});
         },
         "3"},
        {"numbers taken by earlier loads are stepped over",
         [](SpeakerManager& db) {
             // The second load counts only 3 and would go on with 4. Both 4 and 5 are held by
             // stored records, so creation steps over them to 6.
             db.initializeKnownSpeakers({record("4", axis(1)), record("5", axis(2))});
             db.initializeKnownSpeakers({record("3", axis(3))});
         },
         "6"},
        {"full reset",
         [](SpeakerManager& db) {
             db.initializeKnownSpeakers({record("5", axis(1), true)});
             db.reset(false);
         },
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f, clock);
        c.prepare(db);
        const std::size_t before = db.speakerCount();
        // Axis 100 is used by no case above, so its distance to the stored speakers is 1 and the
        // assignment has to create a speaker, which makes the chosen number visible.
        const auto created = db.assignSpeaker(axis(100), 5.0f);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->id, c.nextId);
        EXPECT_EQ(db.speakerCount(), before + 1);
    }
    // Mode reset with a kept permanent record: only the incoming 2 counts, and 3 is free.
    SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f, clock);
    // The permanent 4 survives the reset but is not an incoming record, so it does not raise the
    // next number: that comes from 2 alone and is 3.
    db.initializeKnownSpeakers({record("4", axis(1), true)});
    db.initializeKnownSpeakers({record("2", axis(2))}, SpeakerInitializationMode::reset, true);
    EXPECT_EQ(db.assignSpeaker(axis(100), 5.0f)->id, "3");
}

TEST_F(SpeakerManagerTest, AnEmptyLoadSaysNumberingStartsAtOne) {
    database.initializeKnownSpeakers({record("1", axis(1)), record("7", axis(2))});
    logs.clear();
    database.initializeKnownSpeakers({});
    // The line reports the counter, not the id that will be given: 1 is taken by a stored record,
    // so the next speaker becomes 2. It does not become 8 either, because an empty load ignores
    // the stored 7.
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Initialized with 2 known speakers, next ID will be: 1"});
    EXPECT_EQ(database.assignSpeaker(axis(100), 5.0f)->id, "2");
}

TEST_F(SpeakerManagerTest, NumberingNeverPassesTheLargestId) {
    // One below the largest signed 64-bit integer. Creation is refused already here, and the
    // refusal is an error line and an empty result, not an overflow into negative numbers.
    database.upsertSpeaker(record("9223372036854775806", axis(1)));
    logs.clear();
    EXPECT_FALSE(database.assignSpeaker(axis(100), 5.0f));
    EXPECT_EQ(taken(),
              Lines{"ERROR SpeakerManager: Cannot create a new speaker: speaker numbers are exhausted"});
    // Storing the largest number itself through an upsert is still accepted; only the creation of
    // further numbered speakers is refused.
    database.upsertSpeaker(record("9223372036854775807", axis(2)));
    logs.clear();
    EXPECT_FALSE(database.assignSpeaker(axis(100), 5.0f));
    EXPECT_EQ(database.speakerCount(), 2u);
    // Matching still works.
    EXPECT_EQ(database.assignSpeaker(axis(1), 5.0f)->id, "9223372036854775806");
    // An empty load starts the numbering at 1 again.
    database.initializeKnownSpeakers({});
    EXPECT_EQ(database.assignSpeaker(axis(100), 5.0f)->id, "1");
}

TEST_F(SpeakerManagerTest, BadEmbeddingsChangeNothing) {
    database.assignSpeaker(axis(0), 2.0f);
    logs.clear();
    std::vector<float> withNan = axis(3);
    // A single bad value is enough to refuse the whole embedding. Stored, a NaN would spread
    // through blending and distances and make later comparisons with that speaker false.
    withNan[7] = std::nanf("");
    std::vector<float> withInf = axis(3);
    withInf[0] = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> embedding;
        const char* line;
    };
    const Case cases[] = {
        {std::vector<float>(255, 0.1f), "ERROR SpeakerManager: Invalid embedding size: 255"},
        {std::vector<float>(257, 0.1f), "ERROR SpeakerManager: Invalid embedding size: 257"},
        {{}, "ERROR SpeakerManager: Invalid embedding size: 0"},
        {withNan, "ERROR SpeakerManager: Embedding contains NaN or Inf"},
        {withInf, "ERROR SpeakerManager: Embedding contains NaN or Inf"},
    };
    // Ten seconds of speech would be ample for a new speaker, so the embedding alone is the reason
    // for each refusal. Every refusal logs exactly one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_FALSE(database.assignSpeaker(c.embedding, 10.0f));
        EXPECT_EQ(taken(), Lines{c.line});
    }
    EXPECT_EQ(database.speakerCount(), 1u);
    EXPECT_EQ(database.getSpeaker("1")->updateCount, 1);
    EXPECT_EQ(database.assignSpeaker(axis(9), 2.0f)->id, "2");  // the counters did not move
}

TEST_F(SpeakerManagerTest, ThresholdsAreExclusiveInAssignmentAndInclusiveInLookups) {
    database.assignSpeaker(axis(0), 2.0f);
    // At 0.9 radians the distance is about 1 - 0.622 = 0.378, below both default thresholds. The
    // exact float is computed from the stored embedding because the checks below depend on
    // equality to the last bit.
    const std::vector<float> probe = atAngle(0.9);
    const std::vector<float> unitProbe = VDSPOperations::l2Normalize(probe);
    const float exact =
        SpeakerUtilities::cosineDistance(unitProbe, database.getSpeaker("1")->currentEmbedding);
    ASSERT_GT(exact, 0.3f);

    database.speakerThreshold = exact;
    EXPECT_EQ(database.findSpeaker(unitProbe).id, std::optional<std::string>("1"));
    EXPECT_EQ(database.findSpeaker(unitProbe).distance, exact);
    EXPECT_EQ(database.findMatchingSpeakers(unitProbe),
              (std::vector<std::pair<std::string, float>>{{"1", exact}}));
    // The nearest smaller float, the tightest threshold that still excludes this speaker. A lookup
    // without a hit reports no id and an infinite distance, not the distance of the speaker that
    // was too far away.
    const float below = std::nextafter(exact, 0.0f);
    EXPECT_FALSE(database.findSpeaker(unitProbe, below).id);
    EXPECT_EQ(database.findSpeaker(unitProbe, below).distance, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(database.findMatchingSpeakers(unitProbe, below).empty());

    // Exactly at the threshold assignSpeaker does not match: a new speaker.
    SpeakerManager copy = database;
    // The copy is independent, so the speaker created in it leaves the original with one record
    // for the next part.
    EXPECT_EQ(copy.assignSpeaker(probe, 2.0f)->id, "2");
    // Just above it, the speaker matches; the per-call threshold decides only the match.
    SpeakerManager above = database;
    // The stored threshold of 0.1 would reject a distance of about 0.378. The value passed with
    // the call replaces it, so the match succeeds without changing the setting.
    above.speakerThreshold = 0.1f;
    const auto matched = above.assignSpeaker(probe, 2.0f, 1.0f, std::nextafter(exact, 2.0f));
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->id, "1");
    EXPECT_EQ(above.speakerCount(), 1u);
    EXPECT_EQ(matched->updateCount, 2);  // exact < embeddingThreshold 0.56, so the embedding moved
}

TEST_F(SpeakerManagerTest, MatchesBelowTheEmbeddingThresholdBlendOthersOnlyAddTime) {
    database.assignSpeaker(axis(0), 2.0f);
    const auto stored = *database.getSpeaker("1");
    // At 0.7 radians the distance is about 1 - 0.765 = 0.235, well inside the speaker threshold,
    // so both halves of the test match speaker 1 and differ only in the embedding threshold.
    const std::vector<float> probe = VDSPOperations::l2Normalize(atAngle(0.7));
    const float distance = SpeakerUtilities::cosineDistance(probe, stored.currentEmbedding);
    clock.advance(5s);

    // At the embedding threshold: only the time changes.
    SpeakerManager at = database;
    // The bound is exclusive, so a distance equal to it leaves the embedding, the history and the
    // update count alone, while the duration still grows from 2 to 3.5 seconds.
    at.embeddingThreshold = distance;
    const auto same = at.assignSpeaker(probe, 1.5f);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->currentEmbedding, stored.currentEmbedding);
    EXPECT_EQ(same->updateCount, 1);
    EXPECT_EQ(same->rawEmbeddings.size(), 1u);
    EXPECT_EQ(same->duration, 3.5f);
    EXPECT_EQ(same->updatedAt, clock.wallNow());

    // Just below: a 0.9 blend of the rebuilt mean and the new embedding.
    SpeakerManager below = database;
    // One float higher and the same distance falls below the bound, so this match adds a history
    // entry and moves the main embedding.
    below.embeddingThreshold = std::nextafter(distance, 2.0f);
    const auto moved = below.assignSpeaker(probe, 1.5f);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->updateCount, 2);
    EXPECT_EQ(moved->rawEmbeddings.size(), 2u);
    EXPECT_EQ(moved->duration, 3.5f);
    EXPECT_EQ(moved->updatedAt, clock.wallNow());
    // The expected embedding comes from applying the update directly to the earlier copy. The
    // segment id "x" is arbitrary, as only the embedding is compared.
    Speaker expected = stored;
    expected.updateMainEmbedding(1.5f, probe, "x", 0.9f, clock.wallNow());
    ASSERT_EQ(moved->currentEmbedding.size(), expected.currentEmbedding.size());
    // Both vectors lie in the plane of axes 0 and 1, so the first three values cover the two that
    // can differ and one that stays zero.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(moved->currentEmbedding[i], expected.currentEmbedding[i]);
    EXPECT_NE(moved->currentEmbedding, stored.currentEmbedding);
}

TEST_F(SpeakerManagerTest, AssigningByIdAnswersAndChangesTheDatabaseAsAssigningTheRecord) {
    // Two copies of one database take the same embeddings, one through each form.
    database.assignSpeaker(axis(0), 2.0f);
    database.assignSpeaker(axis(1), 2.0f);
    // Lowered so that the cases fall on both sides of it: 0.01 radians is a distance of about
    // 0.00005 and moves the embedding, while 0.5 radians is about 0.12 and only adds time.
    database.embeddingThreshold = 0.05f;
    SpeakerManager byRecord = database;
    SpeakerManager byId = database;
    struct Case {
        const char* what;
        std::vector<float> embedding;
        float duration;
        std::optional<float> threshold;
    };
    // The cases run in turn on the same two databases, so their order matters: the third creates
    // speaker 3 and the fourth speaker 4, and the last three must change nothing.
    const Case cases[] = {
        {"matches 1 and moves its embedding", atAngle(0.01, 0), 1.5f, std::nullopt},
        {"matches 2, only its time changes", atAngle(0.5, 1), 1.0f, std::nullopt},
        {"too far for the given threshold: a new speaker", atAngle(0.5, 1), 2.0f, 0.05f},
        {"a new speaker", axis(7), 1.0f, std::nullopt},
        {"too short for a new speaker", axis(9), 0.5f, std::nullopt},
        {"wrong size", std::vector<float>(255, 0.1f), 2.0f, std::nullopt},
        {"not finite", std::vector<float>(256, std::numeric_limits<float>::infinity()), 2.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new time for each case, so that updatedAt shows which records the case touched.
        clock.advance(1s);
        logs.clear();
        const auto record = byRecord.assignSpeaker(c.embedding, c.duration, 1.0f, c.threshold);
        // Taking the lines here also empties the capture, so the next check sees only what the id
        // form logged.
        const Lines recordLines = taken();
        const auto id = byId.assignSpeakerId(c.embedding, c.duration, c.threshold);
        EXPECT_EQ(taken(), recordLines);
        ASSERT_EQ(id.has_value(), record.has_value());
        if (record) {
            EXPECT_EQ(*id, record->id);
            EXPECT_EQ(byId.getSpeaker(*id)->currentEmbedding, record->currentEmbedding);
        }
        // Compares the whole databases after each case, not just the answers: a form that returned
        // the right id but skipped an update would fail here.
        const auto& left = byRecord.getSpeakerList();
        const auto& right = byId.getSpeakerList();
        ASSERT_EQ(left.size(), right.size());
        for (std::size_t k = 0; k < left.size(); ++k) {
            EXPECT_EQ(right[k].id, left[k].id);
            EXPECT_EQ(right[k].currentEmbedding, left[k].currentEmbedding);
            EXPECT_EQ(right[k].duration, left[k].duration);
            EXPECT_EQ(right[k].updateCount, left[k].updateCount);
            EXPECT_EQ(right[k].updatedAt, left[k].updatedAt);
            EXPECT_EQ(right[k].rawEmbeddings.size(), left[k].rawEmbeddings.size());
        }
    }
    EXPECT_EQ(byId.speakerCount(), 4u);
    EXPECT_EQ(byId.getSpeaker("1")->updateCount, 2);
    EXPECT_EQ(byId.getSpeaker("2")->updateCount, 1);
    // Two seconds at creation plus 1.0 from the second case. The third case used the same
    // embedding, but its tighter threshold sent those 2.0 seconds to a new speaker.
    EXPECT_EQ(byId.getSpeaker("2")->duration, 3.0f);
}

TEST_F(SpeakerManagerTest, ShortSpeechFoundsNoSpeaker) {
    database.minSpeechDuration = 1.0f;
    EXPECT_FALSE(database.assignSpeaker(axis(0), 0.99f));
    EXPECT_EQ(taken(), Lines{"DEBUG SpeakerManager: Audio segment too short (0.99s) to create new speaker"});
    // Comparisons with NaN are false, so a check for less than the minimum would let this duration
    // through; it must count as too short. The line reads "nans" because the unit s follows the
    // number.
    EXPECT_FALSE(database.assignSpeaker(axis(0), std::nanf("")));
    EXPECT_EQ(taken(), Lines{"DEBUG SpeakerManager: Audio segment too short (nans) to create new speaker"});
    EXPECT_EQ(database.speakerCount(), 0u);
    // The refused attempts used up no number, and speech of exactly the minimum length is enough.
    EXPECT_EQ(database.assignSpeaker(axis(0), 1.0f)->id, "1");
}

TEST_F(SpeakerManagerTest, KnownSpeakerCollisionsByModeAndPermanence) {
    struct Case {
        SpeakerInitializationMode mode;
        // Whether the stored record is permanent, and the preserveIfPermanent argument of the
        // load. Only when both are true does permanence block an overwrite or a merge.
        bool storedPermanent, preserve;
        const char* warning;
        const char* resultName;  // name of record "5" afterwards
        std::size_t rawCount;    // raw embeddings of record "5" afterwards
    };
    // The stored record has 2 raw embeddings and the incoming one 3, so the count tells the
    // outcomes apart: 2 when kept, 3 when overwritten and 2 + 3 = 5 when merged. In reset mode a
    // preserved permanent record survives the emptying and then collides as it would under
    // overwrite.
    const Case cases[] = {
        {SpeakerInitializationMode::overwrite, true, true,
         "WARN SpeakerManager: Failed to overwrite Speaker 5 because it is permanent. Skipping", "Old", 2},
        {SpeakerInitializationMode::overwrite, true, false,
         "WARN SpeakerManager: Speaker 5 is already initialized. Overwriting old speaker.", "New", 3},
        {SpeakerInitializationMode::overwrite, false, true,
         "WARN SpeakerManager: Speaker 5 is already initialized. Overwriting old speaker.", "New", 3},
        {SpeakerInitializationMode::reset, true, true,
         "WARN SpeakerManager: Failed to overwrite Speaker 5 because it is permanent. Skipping", "Old", 2},
        {SpeakerInitializationMode::merge, true, true,
         "WARN SpeakerManager: Failed to merge Speaker 5 into Speaker 5 because the existing speaker is "
         "permanent. "
         "Skipping",
         "Old", 2},
        {SpeakerInitializationMode::merge, true, false,
         "WARN SpeakerManager: Speaker 5 is already initialized. Merging with old speaker.", "New", 5},
        {SpeakerInitializationMode::merge, false, true,
         "WARN SpeakerManager: Speaker 5 is already initialized. Merging with old speaker.", "New", 5},
        {SpeakerInitializationMode::skip, true, true,
         "WARN SpeakerManager: Speaker 5 is already initialized. Skipping new speaker.", "Old", 2},
        {SpeakerInitializationMode::skip, false, false,
         "WARN SpeakerManager: Speaker 5 is already initialized. Skipping new speaker.", "Old", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning + std::string(c.preserve ? " (preserve)" : ""));
        SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f, clock);
        Speaker old = record("5", axis(1), c.storedPermanent, 2);
        old.name = "Old";
        db.upsertSpeaker(old);
        Speaker incoming = record("5", axis(2), false, 3);
        incoming.name = "New";
        logs.clear();
        db.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        const bool applied = std::string(c.resultName) == "New";
        // Lines are expected in the order in which they are logged: the collision warning, the
        // line for the record if it went in, then the summary.
        Lines expected = {c.warning};
        if (applied)
            expected.push_back("INFO SpeakerManager: Initialized known speaker: 5 with 3 raw embeddings");
        // A skipped record does not count: numbering restarts at 1.
        expected.push_back(
            std::string("INFO SpeakerManager: Initialized with 1 known speakers, next ID will be: ") +
            (applied ? "6" : "1"));
        // The database is emptied before any incoming record is looked at, so this line precedes
        // the warning.
        if (c.mode == SpeakerInitializationMode::reset)
            expected.insert(expected.begin(), "INFO SpeakerManager: Speaker database reset");
        EXPECT_EQ(taken(), expected);
        const auto stored = db.getSpeaker("5");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, c.resultName);
        EXPECT_EQ(stored->rawEmbeddings.size(), c.rawCount);
        // A merge keeps the stored record's permanence.
        if (c.mode == SpeakerInitializationMode::merge && applied) {
            // This matters for the merge into a permanent record with preserve off: the incoming
            // record is not permanent, yet the flag stays set.
            EXPECT_EQ(stored->isPermanent, c.storedPermanent);
        }
    }
}

TEST_F(SpeakerManagerTest, ResetModeEmptiesFirstSoOnlyRepeatedIdsCollide) {
    database.upsertSpeaker(record("5", axis(1), true, 2));
    database.upsertSpeaker(record("6", axis(2)));
    Speaker first = record("5", axis(3), false, 1);
    Speaker second = record("5", axis(4), false, 4);
    second.name = "Second";
    logs.clear();
    // With preserve off even the permanent 5 goes. The collision reported below is therefore
    // between the two incoming records, and the later one replaces the earlier.
    database.initializeKnownSpeakers({first, second}, SpeakerInitializationMode::reset, false);
    EXPECT_EQ(taken(),
              (Lines{"INFO SpeakerManager: Speaker database reset",
                     "INFO SpeakerManager: Initialized known speaker: 5 with 1 raw embeddings",
                     "WARN SpeakerManager: Speaker 5 is already initialized. Overwriting old speaker.",
                     "INFO SpeakerManager: Initialized known speaker: 5 with 4 raw embeddings",
                     "INFO SpeakerManager: Initialized with 1 known speakers, next ID will be: 6"}));
    EXPECT_EQ(database.getSpeaker("5")->name, "Second");
    EXPECT_FALSE(database.hasSpeaker("6"));
}

TEST_F(SpeakerManagerTest, KnownSpeakersAreStoredAsGivenAndBadSizesSkipped) {
    Speaker unnormalised = record("3", axis(1));
    // A vector of 256 twos has length 32, far from 1. Loading must keep it unchanged, unlike the
    // insertion of a new record by an upsert, which normalises.
    unnormalised.currentEmbedding.assign(256, 2.0f);
    // A record of the wrong size is passed over without ending the load: the one after it still
    // goes in, and the summary counts 2.
    database.initializeKnownSpeakers(
        {unnormalised, record("short", std::vector<float>(192, 0.1f)), record("abc", axis(2))});
    EXPECT_EQ(taken(), (Lines{"INFO SpeakerManager: Initialized known speaker: 3 with 0 raw embeddings",
                              "WARN SpeakerManager: Skipping speaker short - invalid embedding size: 192",
                              "INFO SpeakerManager: Initialized known speaker: abc with 0 raw embeddings",
                              "INFO SpeakerManager: Initialized with 2 known speakers, next ID will be: 4"}));
    EXPECT_EQ(database.getSpeaker("3")->currentEmbedding, std::vector<float>(256, 2.0f));
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"3", "abc"}));
}

TEST_F(SpeakerManagerTest, MergingAndPermanence) {
    database.initializeKnownSpeakers({record("1", axis(1), false, 2), record("2", axis(2), false, 3)});
    logs.clear();
    const auto before = database.getSpeakerList();
    // Equal or missing ids make a merge a silent no-op: no warning is logged, and no history is
    // doubled by merging a speaker into itself.
    database.mergeSpeaker("1", "1");
    database.mergeSpeaker("1", "missing");
    database.mergeSpeaker("missing", "1");
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(database.speakerCount(), 2u);
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 2u);

    database.makeSpeakerPermanent("1");
    database.makeSpeakerPermanent("9");
    EXPECT_EQ(taken(),
              (Lines{"INFO SpeakerManager: Marking speaker 1 as permanent.",
                     "WARN SpeakerManager: Failed to mark speaker 9 as permanent (speaker not found)."}));
    database.mergeSpeaker("1", "2");  // a permanent source stays
    EXPECT_TRUE(database.hasSpeaker("1"));
    // The surviving record ends with 2 + 3 = 5 raw embeddings and 1 + 1 = 2 seconds, takes the
    // given name and stays permanent.
    database.mergeSpeaker("2", "1", std::string("Joined"));  // the destination's flag does not matter
    EXPECT_FALSE(database.hasSpeaker("2"));
    const auto joined = database.getSpeaker("1");
    EXPECT_EQ(joined->name, "Joined");
    EXPECT_EQ(joined->rawEmbeddings.size(), 5u);
    EXPECT_EQ(joined->duration, 2.0f);
    EXPECT_TRUE(joined->isPermanent);
    EXPECT_EQ(database.permanentSpeakerIds(), std::vector<std::string>{"1"});

    database.revokePermanence("1");
    database.revokePermanence("9");
    // The log was last read before the two merge attempts, so this list also shows that neither
    // the refused merge nor the successful one writes a line.
    EXPECT_EQ(
        taken(),
        (Lines{"INFO SpeakerManager: Revoking permanence from speaker 1.",
               "WARN SpeakerManager: Failed to revoke permanence from speaker 9 (speaker not found)."}));
    database.upsertSpeaker(record("3", axis(3), true));
    database.upsertSpeaker(record("4", axis(4), true));
    database.resetPermanentFlags();
    EXPECT_TRUE(database.permanentSpeakerIds().empty());
}

TEST_F(SpeakerManagerTest, MergeablePairsListingsAndLookups) {
    // The angles span at most 0.2 radians, a distance of about 0.02, so all ten pairs of the five
    // records lie under the 0.5 used below.
    database.initializeKnownSpeakers({record("1", atAngle(0.0)), record("2", atAngle(0.1)),
                                      record("10", atAngle(0.2)), record("p", atAngle(0.05, 0), true),
                                      record("q", atAngle(0.15), true)});
    logs.clear();
    const auto pairs = database.findMergeablePairs(0.5f);
    // Pairs follow insertion order. Between two ordinary speakers the earlier one is the
    // destination, as 2 goes into 1; a permanent speaker takes that role even when it comes later,
    // as 1 goes into p. The pair p and q is left out, giving nine.
    const std::vector<SpeakerManager::MergeablePair> expected = {
        {"2", "1"}, {"10", "1"}, {"1", "p"},  {"1", "q"},  {"10", "2"},
        {"2", "p"}, {"2", "q"},  {"10", "p"}, {"10", "q"},
    };
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(taken(),
              Lines{"INFO SpeakerManager: findMergeablePairs: Skipping p and q as both are permanent"});
    EXPECT_EQ(database.findMergeablePairs(0.5f, false).size(), 10u);
    // The bound is strict, so a threshold of zero yields no pair.
    EXPECT_TRUE(database.findMergeablePairs(0.0f).empty());
    EXPECT_TRUE(SpeakerManager(0.84f, 0.56f, 1, 2, clock).findMergeablePairs().empty());

    // Id listings are sorted as strings, which puts "10" before "2", while the record list and the
    // predicate search below keep insertion order.
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"1", "10", "2", "p", "q"}));
    EXPECT_EQ(database.getCurrentSpeakerNames(), database.speakerIds());
    EXPECT_EQ(database.permanentSpeakerIds(), (std::vector<std::string>{"p", "q"}));
    std::vector<std::string> order;
    for (const auto& speaker : database.getSpeakerList()) order.push_back(speaker.id);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "10", "p", "q"}));
    EXPECT_EQ(database.findSpeakers([](const Speaker& s) { return !s.isPermanent; }),
              (std::vector<std::string>{"1", "2", "10"}));
    EXPECT_EQ(database.getAllSpeakers().size(), 5u);
    EXPECT_FALSE(database.getSpeaker("zz"));

    // Equal distances keep insertion order; nearest first otherwise.
    SpeakerManager ties(0.84f, 0.56f, 1, 2, clock);
    ties.upsertSpeaker(record("b", atAngle(0.3)));
    // Opposite angles have the same cosine, and the sine falls on an axis where the probe is zero,
    // so a and b are exactly equally far away. Here b must come first because it was inserted
    // first, although a sorts before it.
    ties.upsertSpeaker(record("a", atAngle(-0.3)));
    ties.upsertSpeaker(record("c", atAngle(0.1)));
    const auto matches = ties.findMatchingSpeakers(axis(0), 1.0f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].first, "c");
    EXPECT_EQ(matches[1].first, "b");
    EXPECT_EQ(matches[2].first, "a");
    EXPECT_EQ(matches[1].second, matches[2].second);
    EXPECT_EQ(ties.findSpeaker(axis(0), 0.5f).id, std::optional<std::string>("c"));
}

TEST_F(SpeakerManagerTest, Removal) {
    database.initializeKnownSpeakers(
        {record("1", axis(1)), record("2", axis(2), true), record("3", axis(3))});
    logs.clear();
    // Removal spares permanent records by default and says so in a warning; passing false further
    // down removes the same speaker.
    database.removeSpeaker("2");
    database.removeSpeaker("9");
    database.removeSpeaker("1");
    EXPECT_EQ(taken(), (Lines{"WARN SpeakerManager: Failed to remove speaker: 2 (Speaker is permanent)",
                              "WARN SpeakerManager: Failed to remove speaker: 9 (Speaker not found)",
                              "INFO SpeakerManager: Removing speaker: 1"}));
    database.removeSpeaker("2", false);
    EXPECT_EQ(database.speakerIds(), std::vector<std::string>{"3"});
    // Records sit in one vector with positions kept by id, so removing 1 and 2 moves 3 from
    // position 2 to 0. A stale position would return the wrong record or read past the end.
    EXPECT_EQ(database.getSpeaker("3")->id, "3");  // the index follows the shifted records

    SpeakerManager db(0.84f, 0.56f, 1, 2, clock);
    db.initializeKnownSpeakers({record("a", axis(1)), record("b", axis(2), true), record("c", axis(3))});
    logs.clear();
    int calls = 0;
    // The predicate accepts every record, so what stays behind is kept by permanence alone.
    db.removeSpeakers([&](const Speaker&) {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 3);  // permanent records are offered too
    EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"b"});
    EXPECT_EQ(taken(), (Lines{"INFO SpeakerManager: Removing speaker a based on predicate",
                              "INFO SpeakerManager: Removing speaker c based on predicate"}));
    db.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(db.speakerCount(), 0u);
}

TEST_F(SpeakerManagerTest, RemovingInactiveSpeakers) {
    database.assignSpeaker(axis(1), 2.0f);  // updated at t
    clock.advance(60s);
    database.assignSpeaker(axis(2), 2.0f);  // at t + 60
    database.makeSpeakerPermanent("1");
    clock.advance(60s);
    logs.clear();
    database.removeSpeakersInactive(90.0);  // cutoff t + 30: speaker 1 is permanent
    EXPECT_EQ(database.speakerCount(), 2u);
    database.removeSpeakersInactive(90.0, false);
    EXPECT_EQ(database.speakerIds(), std::vector<std::string>{"2"});
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Removing speaker 1 due to inactivity"});
    // The time is now t + 120, which puts the cutoff at t + 60, exactly when speaker 2 was
    // updated. Only strictly older records go.
    database.removeSpeakersInactive(60.0, false);  // updated exactly at the cutoff: kept
    EXPECT_EQ(database.speakerCount(), 1u);
    // These durations do not fit the clock's range, and converting such a double to an integer is
    // undefined in C++, so they need handling of their own. Infinity, NaN and a huge age remove
    // nothing.
    database.removeSpeakersInactive(std::numeric_limits<double>::infinity(), false);
    database.removeSpeakersInactive(std::nan(""), false);
    database.removeSpeakersInactive(1e300, false);
    EXPECT_EQ(database.speakerCount(), 1u);
    // A huge negative age puts the cutoff far in the future, so every record is older than it and
    // goes.
    database.removeSpeakersInactive(-1e300, false);
    EXPECT_EQ(database.speakerCount(), 0u);
}

TEST_F(SpeakerManagerTest, UpsertInsertsNormalisedAndUpdatesAsGiven) {
    // Set in the past so that a kept creation time can be told from one filled in from the clock.
    const auto created = clock.wallNow() - 100s;
    std::vector<float> raw(256, 3.0f);
    // With no name given the id serves as the name, and with no update time the clock's time is
    // used. The 256 threes have length 48, so normalising gives 3 / 48 = 1/16 per value.
    database.upsertSpeaker("7", std::nullopt, raw, 4.0f, {RawEmbedding("s", axis(1), created)}, 9, created,
                           std::nullopt, true);
    auto stored = database.getSpeaker("7");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "7");
    EXPECT_FLOAT_EQ(stored->currentEmbedding[0], 1.0f / 16);
    EXPECT_EQ(stored->updateCount, 9);
    EXPECT_EQ(stored->createdAt, created);
    EXPECT_EQ(stored->updatedAt, clock.wallNow());
    EXPECT_TRUE(stored->isPermanent);
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Inserted new speaker: 7"});

    clock.advance(10s);
    // An update replaces rather than adds: the duration drops from 4 to 1 and the history becomes
    // empty. Values left out behave differently: the creation time stays, but the update time is
    // set to now.
    database.upsertSpeaker("7", std::string("Seven"), raw, 1.0f, {}, 2, std::nullopt, std::nullopt, false);
    stored = database.getSpeaker("7");
    EXPECT_EQ(stored->currentEmbedding, raw);  // as passed
    EXPECT_EQ(stored->name, "Seven");
    EXPECT_EQ(stored->duration, 1.0f);
    EXPECT_TRUE(stored->rawEmbeddings.empty());
    EXPECT_EQ(stored->updateCount, 2);
    EXPECT_EQ(stored->createdAt, created);
    EXPECT_EQ(stored->updatedAt, clock.wallNow());
    EXPECT_TRUE(stored->isPermanent);  // false leaves it as it was
    EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Updated existing speaker: 7"});
}

// Callers name a speaker to remove by the id of a record they read from the database; the record
// goes, and its id with it, but the log must still name the speaker that was removed.
TEST_F(SpeakerManagerTest, RemovingASpeakerByTheIdOfItsOwnRecordLogsThatSpeaker) {
    // Long enough to need heap storage in common string implementations, so a reference used after
    // the record is gone would read released memory rather than leftover characters.
    const std::string longId = "speaker-with-an-id-too-long-for-a-short-string";
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::size_t removed;
    };
    // The two cases break a late use of the id in different ways: removing the first record shifts
    // the others down, so the reference would then name 2, while removing the last one destroys
    // the string itself.
    for (const Case& c :
         {Case{"first of three", {"1", "2", "3"}, 0}, Case{"last, with a long id", {"1", longId}, 1}}) {
        SCOPED_TRACE(c.name);
        SpeakerManager db(0.84f, 0.56f, 1, 2, clock);
        for (std::size_t i = 0; i < c.ids.size(); ++i) db.upsertSpeaker(record(c.ids[i], axis(i)));
        logs.clear();
        // The argument is a reference into the record being removed, so the id has to be logged or
        // copied before the records change.
        db.removeSpeaker(db.getSpeakerList()[c.removed].id);
        EXPECT_EQ(taken(), Lines{"INFO SpeakerManager: Removing speaker: " + c.ids[c.removed]});
        EXPECT_FALSE(db.hasSpeaker(c.ids[c.removed]));
        EXPECT_EQ(db.speakerCount(), c.ids.size() - 1);
    }
}

TEST_F(SpeakerManagerTest, ADatabaseSavedThroughStoredFormsIsRestoredAndExtended) {
    database.assignSpeaker(axis(0), 3.0f);
    database.assignSpeaker(axis(1), 3.0f);
    database.assignSpeaker(atAngle(0.05), 2.0f);  // joins speaker 1
    database.makeSpeakerPermanent("2");

    // The list goes out in insertion order as JSON text and comes back as full records, so the
    // check covers what a saved file would hold and not merely an in-memory copy.
    const std::string saved = nlohmann::json(database.getSpeakerList()).dump();
    const auto restoredList = nlohmann::json::parse(saved).get<std::vector<Speaker>>();
    SpeakerManager restored(0.84f, 0.56f, 1.0f, 2.0f, clock);
    restored.initializeKnownSpeakers(restoredList);
    ASSERT_EQ(restored.speakerIds(), (std::vector<std::string>{"1", "2"}));
    // Exact equality holds only if the text keeps every float value and the load stores embeddings
    // as given, without normalising them again.
    EXPECT_EQ(restored.getSpeaker("1")->currentEmbedding, database.getSpeaker("1")->currentEmbedding);
    EXPECT_EQ(restored.getSpeaker("1")->rawEmbeddings.size(), 2u);
    // Speaker 1 has 3 seconds from its creation and 2 from the joined embedding.
    EXPECT_EQ(restored.getSpeaker("1")->duration, 5.0f);
    EXPECT_TRUE(restored.getSpeaker("2")->isPermanent);

    EXPECT_EQ(restored.assignSpeaker(atAngle(0.02), 1.0f)->id, "1");
    // The restored database continues after the highest loaded number, 2, so ids handed out before
    // saving are not given to someone else.
    EXPECT_EQ(restored.assignSpeaker(axis(7), 1.0f)->id, "3");
}

TEST_F(SpeakerManagerTest, TenThousandUpdatesKeepFiftyRawEmbeddings) {
    // A cosine distance is at most 2 and the angles used here stay below 0.05 radians, so every
    // match moves the embedding and adds to the history.
    database.embeddingThreshold = 2.0f;
    database.assignSpeaker(axis(0), 2.0f);
    for (int i = 0; i < 10'000; ++i) database.assignSpeaker(atAngle(0.001 * (i % 50)), 1.0f);
    const auto speaker = database.getSpeaker("1");
    // Assignment caps the history at 50 entries while the update count goes on growing: one from
    // the creation plus 10,000 matches.
    EXPECT_EQ(speaker->rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker->updateCount, 10'001);
    EXPECT_EQ(database.speakerCount(), 1u);
}

}  // namespace
}  // namespace aurelon
