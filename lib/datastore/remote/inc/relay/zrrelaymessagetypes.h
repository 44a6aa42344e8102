#pragma once
// The message types of the volume relay: the type texts that message headers
// carry, which body record each request and its answers carry, and the
// schema version both ends must share. The relay client sends the requests
// and reads the answers; the relay server ("ZrVolumeRelayServer", the
// channel type the client asks its peer to create) reads the requests,
// answers on the request's message id with the reply flag, and sends
// "DevSchema" and "VolumeValidation" on its own, expecting no answer.
//
// Constants only; any thread may read them.

#include <cstddef>
#include <cstdint>

namespace zr_relay {

// The relay schema version: "DevSchema" carries it, and a peer with another
// one is not compatible.
inline constexpr uint32_t kSchemaVersion = 32;
// The channel type the relay client has its peer create.
inline constexpr wchar_t kServerChannelType[] = L"ZrVolumeRelayServer";

// Requests of the relay client.
inline constexpr wchar_t kExecuteQuery[] = L"ExecuteQuery";
inline constexpr wchar_t kOpenQuery[] = L"OpenQuery";
inline constexpr wchar_t kCloseQuery[] = L"CloseQuery";
inline constexpr wchar_t kQueryResultCount[] = L"QueryResultCount";
inline constexpr wchar_t kGetObject[] = L"GetObject";
inline constexpr wchar_t kSaveObject[] = L"SaveObject";
inline constexpr wchar_t kRemoveObject[] = L"RemoveObject";
inline constexpr wchar_t kIncrCounter[] = L"IncrCounter";
inline constexpr wchar_t kIncrCounterIfEqual[] = L"IncrCounterIfEqual";
inline constexpr wchar_t kBucketChid[] = L"BucketChid";
inline constexpr wchar_t kSearchQuery[] = L"SearchQuery";
inline constexpr wchar_t kUserSearchQuery[] = L"UserSearchQuery";
// Answer types that differ from their request's type.
inline constexpr wchar_t kQueryResult[] = L"QueryResult";
inline constexpr wchar_t kSearchResult[] = L"SearchResult";
inline constexpr wchar_t kUserSearchResult[] = L"UserSearchResult";
// Requests of the relay server, never answered.
inline constexpr wchar_t kDevSchema[] = L"DevSchema";
inline constexpr wchar_t kVolumeValidation[] = L"VolumeValidation";

// How many answers a request gets.
enum class AnswerCount { kNone, kOne, kMany };

// One request type of the relay: its body's record type, its answers' type
// and body record type (null when none is sent).
struct RequestKind {
  const wchar_t* type;
  const wchar_t* bodyType;
  const wchar_t* answerType;
  const wchar_t* answerBodyType;
  AnswerCount answers;
};

// Every request type, the server's two included. "CloseQuery" carries the
// query's own record; ExecuteQuery's answers end with an updates-complete
// (or error) result, OpenQuery's go on until the query is closed.
inline constexpr RequestKind kRequestKinds[] = {
    {kExecuteQuery, L"ZrQueryMsg", kQueryResult, L"ZrRemoteQueryResult", AnswerCount::kMany},
    {kOpenQuery, L"ZrQueryMsg", kQueryResult, L"ZrRemoteQueryResult", AnswerCount::kMany},
    {kCloseQuery, L"ZrQuery", nullptr, nullptr, AnswerCount::kNone},
    {kQueryResultCount, L"ZrQueryMsg", kQueryResultCount, L"ZrRemoteQueryResult", AnswerCount::kOne},
    {kGetObject, L"ZrPathMsg", kGetObject, L"ZrDatastoreMsg", AnswerCount::kOne},
    {kSaveObject, L"ZrDatastoreMsg", kSaveObject, L"ZrDatastoreMsg", AnswerCount::kOne},
    {kRemoveObject, L"ZrPathMsg", kRemoveObject, L"ZrDatastoreMsg", AnswerCount::kOne},
    {kIncrCounter, L"ZrCounterMsg", kIncrCounter, L"ZrDatastoreMsg", AnswerCount::kOne},
    {kIncrCounterIfEqual, L"ZrIncrCounterIfEqualMsg", kIncrCounterIfEqual, L"ZrDatastoreMsg", AnswerCount::kOne},
    {kBucketChid, L"ZrBucketChidMsg", kBucketChid, L"ZrBucketChidMsg", AnswerCount::kOne},
    {kSearchQuery, L"ZrSearchQueryMsg", kSearchResult, L"ZrSearchResult", AnswerCount::kOne},
    {kUserSearchQuery, L"ZrUserSearchQueryMsg", kUserSearchResult, L"ZrSearchUserResult", AnswerCount::kOne},
    {kDevSchema, L"ZrSchemaMsg", nullptr, nullptr, AnswerCount::kNone},
    {kVolumeValidation, L"ZrVolValidateMessage", nullptr, nullptr, AnswerCount::kNone},
};

// The kind of a request type; null for a type the relay does not know.
const RequestKind* findRequestKind(const wchar_t* type);

}  // namespace zr_relay
