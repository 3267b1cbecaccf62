// The fifteen relay records: reading, writing back, equality, isTerminal and hashing.
#include "kelo/models/RelayClaim.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/models/RelayHealth.hpp"
#include "kelo/models/RelayIdentity.hpp"
#include "kelo/models/RelayMCPToken.hpp"
#include "kelo/models/RelayPermissions.hpp"
#include "kelo/models/RelaySession.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelo {
namespace {

// Complete documents, every field present, in the form the records write them back.
const std::string workspaceJSON = R"({"id":"w1","name":"Acme"})";
// All eleven appearance members are present and already in their normalised form, so a member read
// from this text writes it back unchanged; eleven is also the member count the normalisation test
// expects after writing.
const std::string appearanceJSON =
    R"({"body":"heart","color":"rose","eyes":"sleepy","accessory":"roundGlasses","finish":"soft",)"
    R"("eyeScale":1.1,"eyeSpacing":0.9,"accessoryColor":"teal","animate":false,"decoration":"star",)"
    R"("decorationColor":"auto"})";
// The appearance goes last, as an optional member; the member table checks it both present and
// removed.
const std::string memberJSON =
    R"({"id":"m1","name":"Ada","email":"ada@example.com","picture":"https://p/a.png","provider":"codex",)"
    R"("availability":"available","capabilities":["code","review"],"nickname":"Ace","appearance":)" +
    appearanceJSON + "}";
const std::string sourceJSON = R"({"title":"Guide","url":"https://example.com/a/b"})";
const std::string activityJSON = R"({"id":"p1","message":"Reading","createdAt":"2024-01-01T00:00:00Z"})";
// One source and one activity are embedded so that a bad list entry can be reported at a position
// such as sources[0].url.
const std::string taskJSON =
    R"({"id":"t1","kind":"ask","title":"Title","prompt":"Prompt","createdById":"m1","assigneeId":"m2",)"
    R"("parentId":"t0","conversationId":"c1","threadId":"th1","status":"running","result":"done",)"
    R"("sources":[)" + sourceJSON + R"(],"createdAt":"a","updatedAt":"b","progress":[)" + activityJSON + "]}";
const std::string conversationJSON =
    R"({"id":"c1","kind":"direct","name":"Chat","memberIds":["m1","m2"],"createdAt":"a"})";
const std::string messageJSON =
    R"({"id":"g1","conversationId":"c1","senderId":"m1","body":"Hi","kind":"text","taskId":"t1",)"
    R"("threadId":"th1","createdAt":"a"})";
// The id is a JSON number, not text, because the event's id is an integer field; all four optional
// payloads are present so the table can remove each one in turn.
const std::string eventJSON = R"({"id":42,"type":"task.updated","task":)" + taskJSON + R"(,"employee":)" +
                              memberJSON + R"(,"conversation":)" + conversationJSON + R"(,"message":)" + messageJSON +
                              "}";

/// One field of a record's table: its key, whether it is required, a value of the wrong JSON
/// type, and where the failure that value causes is reported (the key itself by default).
struct FieldCase {
    // Must name a member of the complete document, which checkFieldTable asserts before removing
    // or replacing it.
    std::string key;
    // Selects the branch in checkFieldTable: true expects missing and null to fail at the key,
    // false expects both to read as absent and be left out on writing.
    bool required;
    // Substituted for the field's value and must make the read fail. An empty object given to a
    // nested-record field is still an object, so the failure comes from inside the nested record.
    JSONValue wrongType;
    // Left empty, the failure is expected at the key itself. It is used only for the wrong-type
    // check; missing and null always fail at the key.
    std::string failurePath = {};
};

// Returns a modified copy so that each check starts from the untouched document; the document must
// be an object, since its object pointer is dereferenced.
JSONValue with(const JSONValue& document, const std::string& key, JSONValue value) {
    JSONValue changed = document;
    (*changed.object())[key] = std::move(value);
    return changed;
}

// Returns a copy with the member removed; the original document is reused by later checks.
JSONValue without(const JSONValue& document, const std::string& key) {
    JSONValue changed = document;
    changed.object()->erase(key);
    return changed;
}

// Encodes the document to text and decodes that text, so the whole text reading path is exercised.
template <class T>
void expectReadFailure(const JSONValue& document, const std::string& path) {
    try {
        (void)json::decode<T>(document.encoded());
        // Reached only when decode returned normally; an exception other than RecordReadError is
        // not caught here, and gtest reports it as a test failure.
        ADD_FAILURE() << "read succeeded: " << document.encoded();
    } catch (const json::RecordReadError& error) {
        // The path must match exactly. For the empty top-level path the find below always
        // succeeds, so this comparison is the one that checks it.
        EXPECT_EQ(error.path(), path) << error.what();
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

/// Checks a record against its table: the complete document reads and writes back whole with
/// one member per field; each required field fails the record when missing, null or of the
/// wrong type; each optional field is absent when missing or null (and then not written) but
/// fails the record when of the wrong type; an unknown member is ignored and not written.
template <class T>
void checkFieldTable(const std::string& complete, const std::vector<FieldCase>& fields) {
    // Parsed once; every check below works on copies of this value.
    const JSONValue document = JSONValue::parse(complete);
    // Ties the table to the document: a member without a row, or a row without a member, fails
    // here.
    ASSERT_EQ(document.object()->size(), fields.size());
    const T record = json::decode<T>(complete);
    // Direct conversion and text round trip must both give the document, so every field is written
    // back under its own key with its own value.
    EXPECT_EQ(json::json(record), document);
    EXPECT_EQ(JSONValue::parse(json::encode(record)), document);
    EXPECT_EQ(json::json(json::decode<T>(document)), document);

    for (const FieldCase& field : fields) {
        SCOPED_TRACE(field.key);
        // Without this, a row naming an absent key would make the missing-field checks below pass
        // vacuously.
        ASSERT_NE(document.member(field.key), nullptr);
        // For example, the health row for workspace gives workspace.id, and a row without a path
        // gives its key.
        const std::string failurePath = field.failurePath.empty() ? field.key : field.failurePath;
        expectReadFailure<T>(with(document, field.key, field.wrongType), failurePath);
        if (field.required) {
            // Missing and null must both fail at the key itself, even for nested records, because
            // neither reaches the nested table.
            expectReadFailure<T>(without(document, field.key), field.key);
            expectReadFailure<T>(with(document, field.key, nullptr), field.key);
        } else {
            // An optional field that is missing must read as absent, and writing the record back
            // must leave the key out, giving exactly the document without it.
            const JSONValue missing = without(document, field.key);
            EXPECT_EQ(json::json(json::decode<T>(missing.encoded())), missing);
            // Null must be treated like a missing member, so it also writes back without the key.
            EXPECT_EQ(json::json(json::decode<T>(with(document, field.key, nullptr).encoded())), missing);
        }
    }

    // The unknown member holds a float and an empty object to show that its contents are never
    // looked at. It is dropped on writing, so the output equals the plain document.
    const JSONValue extra = with(document, "unexpected", JSONArray{JSONValue(1.5), JSONValue(JSONObject{})});
    EXPECT_EQ(json::json(json::decode<T>(extra.encoded())), document);
    // A top-level value that is not an object fails with an empty path, since no field has been
    // entered yet.
    expectReadFailure<T>(JSONValue(JSONArray{}), "");
    expectReadFailure<T>(JSONValue("text"), "");
}

// An integer: wrong for text and bool fields, but not used for the integer fields, which would
// accept it.
const JSONValue aNumber(5);
const JSONValue aString("5");
const JSONValue anArray(JSONArray{});
const JSONValue anObject(JSONObject{});

// RelayWorkspace: two required texts.
TEST(RelayRecordsTest, WorkspaceTable) {
    // The name's wrong value is a bool, so each field is checked against a different JSON type.
    checkFieldTable<RelayWorkspace>(workspaceJSON, {{"id", true, aNumber}, {"name", true, JSONValue(true)}});
}

// RelayHealth: a required bool and an optional nested workspace.
TEST(RelayRecordsTest, HealthTable) {
    // An empty object is the right type for workspace, so the nested workspace is read and fails
    // at its first required field, id. The string "5" fails googleConfigured at its own key.
    checkFieldTable<RelayHealth>(R"({"googleConfigured":true,"workspace":)" + workspaceJSON + "}",
                                 {{"googleConfigured", true, aString},
                                  {"workspace", false, anObject, "workspace.id"}});
}

// WorkspaceMember: texts, a list of texts and the appearance, which fails only when it is
// not an object.
TEST(RelayRecordsTest, WorkspaceMemberTable) {
    // For capabilities the array itself is accepted and its first element, the number 1, fails, so
    // the path ends in [0]. The appearance fails only with a string here, because it reads objects
    // tolerantly.
    checkFieldTable<WorkspaceMember>(memberJSON, {{"id", true, aNumber},
                                                  {"name", true, anArray},
                                                  {"email", true, anObject},
                                                  {"picture", false, aNumber},
                                                  {"provider", false, JSONValue(false)},
                                                  {"availability", true, aNumber},
                                                  {"capabilities", true, JSONValue(JSONArray{JSONValue(1)}),
                                                   "capabilities[0]"},
                                                  {"nickname", false, aNumber},
                                                  {"appearance", false, aString}});
}

// RelaySession: nested member and workspace fail it as a whole.
TEST(RelayRecordsTest, SessionTable) {
    // An empty employee object fails at the member's first field, id. A string workspace is not an
    // object and fails at its own key.
    checkFieldTable<RelaySession>(R"({"accessToken":"tok","expiresAt":"2030","employee":)" + memberJSON +
                                      R"(,"workspace":)" + workspaceJSON + "}",
                                  {{"accessToken", true, aNumber},
                                   {"expiresAt", true, aNumber},
                                   {"employee", true, anObject, "employee.id"},
                                   {"workspace", true, aString}});
}

// The array is not an object, so the failure stops at employee; the empty workspace object fails
// inside at id.
TEST(RelayRecordsTest, IdentityTable) {
    checkFieldTable<RelayIdentity>(R"({"employee":)" + memberJSON + R"(,"workspace":)" + workspaceJSON + "}",
                                   {{"employee", true, anArray}, {"workspace", true, anObject, "workspace.id"}});
}

TEST(RelayRecordsTest, PermissionsTable) {
    // Both flags refuse a value merely resembling their type, a number and a numeric string, and
    // the list refuses a string.
    checkFieldTable<RelayPermissions>(R"({"allowedRecipientIds":["m2"],"allowIncoming":true,"allowDelegation":false})",
                                      {{"allowedRecipientIds", true, aString},
                                       {"allowIncoming", true, aNumber},
                                       {"allowDelegation", true, aString}});
}

TEST(RelayRecordsTest, MCPTokenTable) {
    // Both texts refuse non-text values; expiresAt is checked with an array.
    checkFieldTable<RelayMCPToken>(R"({"token":"t","expiresAt":"2030"})",
                                   {{"token", true, aNumber}, {"expiresAt", true, anArray}});
}

// All five fields are required; memberIds is a list and so refuses a plain string.
TEST(RelayRecordsTest, ConversationTable) {
    checkFieldTable<RelayConversation>(conversationJSON, {{"id", true, aNumber},
                                                          {"kind", true, aNumber},
                                                          {"name", true, aNumber},
                                                          {"memberIds", true, aString},
                                                          {"createdAt", true, aNumber}});
}

// taskId and threadId are the only optional fields: missing or null they read as absent and are
// left out on writing.
TEST(RelayRecordsTest, MessageTable) {
    checkFieldTable<RelayMessage>(messageJSON, {{"id", true, aNumber},
                                                {"conversationId", true, aNumber},
                                                {"senderId", true, aNumber},
                                                {"body", true, anObject},
                                                {"kind", true, aNumber},
                                                {"taskId", false, aNumber},
                                                {"threadId", false, anArray},
                                                {"createdAt", true, aNumber}});
}

// The true in the url row is a bool, not text, so it fails at url.
TEST(RelayRecordsTest, SourceTable) {
    checkFieldTable<RelaySource>(sourceJSON, {{"title", true, aNumber}, {"url", true, JSONValue(true)}});
}

// All three activity fields are required texts.
TEST(RelayRecordsTest, ActivityTable) {
    checkFieldTable<RelayActivity>(activityJSON,
                                   {{"id", true, aNumber}, {"message", true, aNumber}, {"createdAt", true, aNumber}});
}

// RelayTask: a failing source or progress entry fails the task, reported at its position.
TEST(RelayRecordsTest, TaskTable) {
    // The bad source has a title but no url, so the failure is reported at url inside the first
    // source. progress given an object fails at its own key because it is not a list.
    checkFieldTable<RelayTask>(taskJSON, {{"id", true, aNumber},
                                          {"kind", true, aNumber},
                                          {"title", true, aNumber},
                                          {"prompt", true, aNumber},
                                          {"createdById", true, aNumber},
                                          {"assigneeId", true, aNumber},
                                          {"parentId", false, aNumber},
                                          {"conversationId", false, aNumber},
                                          {"threadId", false, aNumber},
                                          {"status", true, aNumber},
                                          {"result", false, anObject},
                                          {"sources", true, JSONValue(JSONArray{JSONValue(JSONObject{{"title", "x"}})}),
                                           "sources[0].url"},
                                          {"createdAt", true, aNumber},
                                          {"updatedAt", true, aNumber},
                                          {"progress", true, anObject}});
}

// The empty task object fails at the task's first field, id.
TEST(RelayRecordsTest, ClaimTable) {
    checkFieldTable<RelayClaim>(R"({"task":)" + taskJSON + R"(,"claimId":"k1"})",
                                {{"task", true, anObject, "task.id"}, {"claimId", true, aNumber}});
}

TEST(RelayRecordsTest, EventTable) {
    // The string id fails because the integer field refuses numeric strings. Payloads that are
    // objects of the wrong shape fail inside at id, while non-objects fail at the payload key.
    checkFieldTable<RelayEvent>(eventJSON, {{"id", true, aString},
                                            {"type", true, aNumber},
                                            {"task", false, anObject, "task.id"},
                                            {"employee", false, aNumber},
                                            {"conversation", false, anArray},
                                            {"message", false, anObject, "message.id"}});
}

TEST(RelayRecordsTest, EventBatchTable) {
    // The empty event in the list fails at its id, at position 0. The cursor 4.5 is a fraction,
    // which the integer field refuses.
    checkFieldTable<RelayEventBatch>(R"({"events":[)" + eventJSON + R"(],"cursor":42})",
                                     {{"events", true, JSONValue(JSONArray{anObject}), "events[0].id"},
                                      {"cursor", true, JSONValue(4.5)}});
}

// A member without picture, provider, nickname and appearance reads with all four absent
// and is written back without those keys.
TEST(RelayRecordsTest, MemberWithoutOptionalFields) {
    // Only the five required member fields are given.
    const auto member = json::decode<WorkspaceMember>(
        R"({"id":"m","name":"n","email":"e","availability":"away","capabilities":[]})");
    EXPECT_FALSE(member.picture);
    EXPECT_FALSE(member.provider);
    EXPECT_FALSE(member.nickname);
    EXPECT_FALSE(member.appearance);
    EXPECT_TRUE(member.capabilities.empty());
    // Written output has no keys for the absent fields, and the remaining keys come out in the
    // record's field order.
    EXPECT_EQ(json::encode(member), R"({"id":"m","name":"n","email":"e","availability":"away","capabilities":[]})");
}

// The appearance inside a member is read tolerantly and written normalised.
TEST(RelayRecordsTest, MemberAppearanceIsTolerantAndNormalised) {
    // The color has surrounding whitespace and capitals, eyeScale has the wrong type and
    // eyeSpacing is out of the accepted range; none of these fails the member.
    const auto member = json::decode<WorkspaceMember>(
        R"({"id":"m","name":"n","email":"e","availability":"a","capabilities":[],)"
        R"("appearance":{"color":" ROSE\n","eyeScale":"big","eyeSpacing":9}})");
    ASSERT_TRUE(member.appearance);
    // Whitespace is trimmed and case lowered before the color is matched.
    EXPECT_EQ(member.appearance->color, "rose");
    // A value of the wrong type falls back to 1.0 rather than failing.
    EXPECT_EQ(member.appearance->eyeScale, 1.0);
    // A value of 9 is read as 1.25.
    EXPECT_EQ(member.appearance->eyeSpacing, 1.25);

    WorkspaceMember built = member;
    // An unknown color name and an infinite scale are set directly, bypassing the reader.
    built.appearance->color = "Navy";
    built.appearance->eyeScale = std::numeric_limits<double>::infinity();
    const JSONValue written = json::json(built);
    // Writing normalises too: the unknown color is written as cream and the infinite scale as 1.0,
    // where the infinite ratio in the record-coding tests made writing fail.
    EXPECT_EQ(*written.member("appearance")->member("color")->string(), "cream");
    EXPECT_EQ(written.member("appearance")->member("eyeScale")->number(), 1.0);
    // Only three appearance members were read, yet all eleven are written, the rest with their
    // defaults.
    EXPECT_EQ(written.member("appearance")->object()->size(), 11u);
}

// Absent and empty texts differ.
TEST(RelayRecordsTest, AbsentAndEmptyNicknamesAreUnequal) {
    // nickname is absent here.
    WorkspaceMember a{.id = "m", .name = "n", .email = "e", .availability = "x"};
    WorkspaceMember b = a;
    // A present but empty nickname must compare unequal to an absent one.
    b.nickname = "";
    EXPECT_NE(a, b);
    // Resetting makes it absent again, so the records compare equal once more.
    b.nickname.reset();
    EXPECT_EQ(a, b);
}

// Every field takes part in equality.
TEST(RelayRecordsTest, EqualityComparesEveryField) {
    // Two separate reads of the same text must compare equal before the single-field changes
    // below.
    const auto task = json::decode<RelayTask>(taskJSON);
    EXPECT_EQ(task, json::decode<RelayTask>(taskJSON));
    RelayTask changed = task;
    // A change deep inside a list element must make the tasks unequal.
    changed.sources[0].url = "https://other";
    EXPECT_NE(task, changed);
    changed = task;
    changed.progress.clear();
    EXPECT_NE(task, changed);
    changed = task;
    // Removing an optional field must also count as a difference.
    changed.result.reset();
    EXPECT_NE(task, changed);

    const auto session = json::decode<RelaySession>(R"({"accessToken":"tok","expiresAt":"2030","employee":)" +
                                                    memberJSON + R"(,"workspace":)" + workspaceJSON + "}");
    RelaySession other = session;
    // memberJSON carries an appearance, so the optional can be dereferenced; the change reaches
    // two records deep.
    other.employee.appearance->finish = AgentAppearance::Finish::matte;
    EXPECT_NE(session, other);
    other = session;
    other.workspace.name = "Other";
    EXPECT_NE(session, other);
}

// A task without its four optional fields has exactly eleven members when written back; its
// empty lists stay empty arrays.
TEST(RelayRecordsTest, TaskWithoutOptionalFieldsWritesElevenMembers) {
    // Both lists are present but empty, and none of the four optional fields is given.
    const auto task = json::decode<RelayTask>(
        R"({"id":"t","kind":"k","title":"x","prompt":"p","createdById":"a","assigneeId":"b","status":"queued",)"
        R"("sources":[],"createdAt":"c","updatedAt":"u","progress":[]})");
    EXPECT_FALSE(task.parentId || task.conversationId || task.threadId || task.result);
    const JSONValue written = json::json(task);
    // The task table has fifteen fields, four of them optional, so 15 - 4 = 11 members remain.
    EXPECT_EQ(written.object()->size(), 11u);
    // Empty lists are written as empty arrays, not left out the way absent optionals are.
    EXPECT_EQ(*written.member("sources"), JSONValue(JSONArray{}));
    EXPECT_EQ(*written.member("progress"), JSONValue(JSONArray{}));
}

// RelayPermissions with no recipients keeps the key, as an empty array.
TEST(RelayRecordsTest, EmptyRecipientListIsWritten) {
    // A record built in code, not read, is written the same way.
    const RelayPermissions permissions{.allowedRecipientIds = {}, .allowIncoming = true, .allowDelegation = false};
    EXPECT_EQ(json::encode(permissions), R"({"allowedRecipientIds":[],"allowIncoming":true,"allowDelegation":false})");
}

// isTerminal: exactly the three words, letter case included.
TEST(RelayRecordsTest, IsTerminal) {
    struct Case {
        const char* status;
        bool terminal;
    };
    // The comparison is exact: capitals, the one-l spelling "canceled", a trailing space and the
    // empty string are all not terminal.
    for (const Case& c : {Case{"completed", true}, Case{"failed", true}, Case{"cancelled", true},
                          Case{"running", false}, Case{"Completed", false}, Case{"FAILED", false},
                          Case{"canceled", false}, Case{"completed ", false}, Case{"", false}}) {
        // Default-constructed; only the status matters to isTerminal.
        RelayTask task;
        task.status = c.status;
        EXPECT_EQ(task.isTerminal(), c.terminal) << '"' << c.status << '"';
    }
}

// Equal sources hash alike; a task keeps its sources in order.
TEST(RelayRecordsTest, SourcesHashAndKeepTheirOrder) {
    const RelaySource a{.title = "A", .url = "https://a"};
    const RelaySource a2{.title = "A", .url = "https://a"};
    // The same two texts swapped between fields must compare unequal; equality and hashing follow
    // the fields, not just the set of strings.
    const RelaySource b{.title = "https://a", .url = "A"};
    EXPECT_EQ(a, a2);
    EXPECT_EQ(std::hash<RelaySource>{}(a), std::hash<RelaySource>{}(a2));
    EXPECT_NE(a, b);
    // a and a2 collapse into one entry, so the three inserts give two.
    const std::unordered_set<RelaySource> set{a, a2, b};
    EXPECT_EQ(set.size(), 2u);

    const auto sources = json::decode<std::vector<RelaySource>>(
        R"([{"title":"2","url":"u2"},{"title":"1","url":"u1"},{"title":"2","url":"u2","x":0}])");
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].title, "2");
    EXPECT_EQ(sources[1].title, "1");
    EXPECT_EQ(sources[2], sources[0]);
    // Order is kept on writing, and the unknown member is not written.
    EXPECT_EQ(json::encode(sources), R"([{"title":"2","url":"u2"},{"title":"1","url":"u1"},{"title":"2","url":"u2"}])");
}

// Sources from a tool argument: a JSONValue read as a list; null and items without a url fail.
TEST(RelayRecordsTest, SourcesFromAJSONValue) {
    const JSONValue argument = JSONValue::parse(R"([{"title":"T","url":"https://x/y"}])");
    const auto sources = json::decode<std::vector<RelaySource>>(argument);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].url, "https://x/y");
    EXPECT_TRUE(json::decode<std::vector<RelaySource>>(JSONValue(JSONArray{})).empty());
    // A null top-level value fails. EXPECT_THROW also accepts a derived exception, so the missing
    // url below is caught as a JSONReadError too.
    EXPECT_THROW((void)json::decode<std::vector<RelaySource>>(JSONValue(nullptr)), JSONReadError);
    EXPECT_THROW((void)json::decode<std::vector<RelaySource>>(JSONValue::parse(R"([{"title":"T"}])")),
                 JSONReadError);
}

// An event with id and type only has no payloads; its integer id refuses fractions, numeric
// strings and values out of range.
TEST(RelayRecordsTest, EventIntegerId) {
    // With only id and type, all four payloads read as absent and are left out on writing.
    const auto event = json::decode<RelayEvent>(R"({"id":42,"type":"ping"})");
    EXPECT_EQ(event.id, 42);
    EXPECT_FALSE(event.task || event.employee || event.conversation || event.message);
    EXPECT_EQ(json::encode(event), R"({"id":42,"type":"ping"})");

    // These are refused in turn: a fraction, a numeric string, one past the maximum and one past
    // the minimum, an exponent past the range, a bool, and two fractions with small fractional
    // parts.
    for (const char* refused : {"4.5", R"("42")", "9223372036854775808", "-9223372036854775809", "1e19", "true",
                                "42.000001", "1e-1"}) {
        SCOPED_TRACE(refused);
        try {
            (void)json::decode<RelayEvent>(std::string(R"({"type":"t","id":)") + refused + "}");
            ADD_FAILURE() << "read succeeded";
        } catch (const json::RecordReadError& error) {
            EXPECT_EQ(error.path(), "id");
        }
    }
}

// The integers a 64-bit field accepts, read exactly from their digits.
TEST(RelayRecordsTest, IntegerFieldsReadExactly) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // 9007199254740993 cannot be held by a double, which rounds it to 9007199254740992 as the
    // float tests show, so it checks an exact reading from the digits; 9.223372036854775807e18
    // reaches the maximum through its exponent.
    for (const Case& c : {Case{"9007199254740993", 9007199254740993}, Case{"42.0", 42}, Case{"4.2e1", 42},
                          Case{"-0", 0}, Case{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          Case{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                          Case{"9.223372036854775807e18", std::numeric_limits<std::int64_t>::max()},
                          Case{"1E3", 1000}}) {
        SCOPED_TRACE(c.text);
        const auto batch = json::decode<RelayEventBatch>(std::string(R"({"events":[],"cursor":)") + c.text + "}");
        EXPECT_EQ(batch.cursor, c.value);
    }
    RelayEventBatch batch;
    // Writing gives every digit back, with no rounding through a double.
    batch.cursor = 9007199254740993;
    EXPECT_EQ(json::encode(batch), R"({"events":[],"cursor":9007199254740993})");
    // The minimum is written with its sign and all its digits.
    batch.cursor = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(json::encode(batch), R"({"events":[],"cursor":-9223372036854775808})");
}

// A task lacking its status inside an event fails the event and the whole batch.
TEST(RelayRecordsTest, NestedFailureFailsTheBatch) {
    const JSONValue task = without(JSONValue::parse(taskJSON), "status");
    // The task without a status is added to an otherwise minimal event, so the only failure is
    // inside the task.
    const JSONValue event = with(JSONValue::parse(R"({"id":1,"type":"task"})"), "task", task);
    expectReadFailure<RelayEvent>(event, "task.status");
    // The first event is valid, so the failure comes from position 1 and the path joins the list
    // index, the payload key and the task field.
    const JSONValue batch = JSONValue(JSONObject{
        {"events", JSONArray{JSONValue::parse(R"({"id":1,"type":"a"})"), event}}, {"cursor", JSONValue(2)}});
    expectReadFailure<RelayEventBatch>(batch, "events[1].task.status");
}

// An empty page keeps its cursor.
TEST(RelayRecordsTest, EmptyEventBatch) {
    // The cursor is read even when the events list is empty.
    const auto batch = json::decode<RelayEventBatch>(R"({"events":[],"cursor":7})");
    EXPECT_TRUE(batch.events.empty());
    EXPECT_EQ(batch.cursor, 7);
}

// Health: a null workspace is absent; a missing googleConfigured fails.
TEST(RelayRecordsTest, HealthEdges) {
    // A null workspace reads as absent, like a missing one.
    const auto health = json::decode<RelayHealth>(R"({"googleConfigured":false,"workspace":null})");
    EXPECT_FALSE(health.googleConfigured);
    EXPECT_FALSE(health.workspace);
    // A complete workspace does not make up for the missing required bool.
    expectReadFailure<RelayHealth>(JSONValue::parse(R"({"workspace":{"id":"w","name":"n"}})"), "googleConfigured");
}

// A session whose employee lacks an email fails as a whole, naming the nested field.
TEST(RelayRecordsTest, SessionWithIncompleteEmployeeFails) {
    // The employee is otherwise complete, so the only failure is its missing email, reported
    // inside employee.
    const JSONValue employee = without(JSONValue::parse(memberJSON), "email");
    const JSONValue session = JSONValue(JSONObject{{"accessToken", "t"},
                                                   {"expiresAt", "e"},
                                                   {"employee", employee},
                                                   {"workspace", JSONValue::parse(workspaceJSON)}});
    expectReadFailure<RelaySession>(session, "employee.email");
}

// The first failing field in table order is reported, whatever the order of the members.
TEST(RelayRecordsTest, FirstFailingFieldInTableOrder) {
    // conversationId comes before body and createdAt in the message table, so its absence is
    // reported even though those two members appear earlier in the text with wrong types.
    expectReadFailure<RelayMessage>(JSONValue::parse(R"({"createdAt":5,"body":5,"id":"i"})"), "conversationId");
    // id is the task table's first field, so its wrong type is reported ahead of the bad progress.
    expectReadFailure<RelayTask>(JSONValue::parse(R"({"progress":1,"id":2})"), "id");
}

// A list of members, as the people answer carries it, converts to an array of objects.
TEST(RelayRecordsTest, ListConvertsToArray) {
    const auto members = json::decode<std::vector<WorkspaceMember>>("[" + memberJSON + "," + memberJSON + "]");
    // Each member converts to an object equal to the parsed text it was read from.
    const JSONValue value = json::json(members);
    ASSERT_NE(value.array(), nullptr);
    ASSERT_EQ(value.array()->size(), 2u);
    EXPECT_EQ((*value.array())[0], JSONValue::parse(memberJSON));
    // An empty list converts to an empty array.
    EXPECT_EQ(json::json(std::vector<WorkspaceMember>{}), JSONValue(JSONArray{}));
}

}  // namespace
}  // namespace kelo
