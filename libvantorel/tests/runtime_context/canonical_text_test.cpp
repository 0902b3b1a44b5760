// Every runtime-context record kind has one canonical text per content, fixed for good: stores
// key on the id it yields and receipts name other records by it. Each case pins one text,
// checks that create writes it byte for byte and parse reads it back, and that parse reads every
// member that create writes.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vantorel/runtime_context/context_artifact.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/dispatch_receipts.hpp"
#include "vantorel/runtime_context/errors.hpp"
#include "vantorel/runtime_context/history_record.hpp"

namespace vantorel {
namespace {

// Sets every member, including a non-ASCII character, a negative priority and nested content, so
// the pin checks escaping, key order and number forms; each call yields the same id, which the
// other builders embed.
ContextArtifact skill() {
  ContextArtifactData data;
  data.kind = ContextArtifactKind::RequiredSkill;
  data.producer_id = "skills";
  data.source_digest = "sha256:source";
  data.source_feed_id = "feed-1";
  data.covers_from_sequence = 2;
  data.covers_through_sequence = 5;
  data.media_type = "text/markdown";
  data.placement = ContextPlacement::AfterLatestUser;
  data.priority = -7;
  data.required = true;
  data.content = json{{"text", "Answer in \u00e9 French."}, {"n", 3}};
  return ContextArtifact::create(std::move(data));
}

// Leaves all but producer and content at their defaults; its id appears only as a transform
// output.
ContextArtifact summary() {
  ContextArtifactData data;
  data.producer_id = "summarizer";
  data.content = "earlier turns";
  return ContextArtifact::create(std::move(data));
}

// Names skill's id, so any change to the artifact's text changes this pin and every pin that names
// the epoch.
ContextEpoch epoch() {
  ContextEpochData data;
  data.run_id = "run-1";
  data.sequence = 4;
  data.predecessor_id = "sha256:previous";
  data.feed_id = "feed-1";
  data.raw_from_sequence = 1;
  data.raw_through_sequence = 9;
  data.raw_window_digest = "sha256:window";
  data.artifact_ids = {skill().id()};
  data.guarantee_profile = RuntimeGuaranteeProfile::Strict;
  return ContextEpoch::create(std::move(data));
}

// Returns data rather than a record, because create and parse also take the epoch and artifacts
// the receipt refers to.
ContextAssemblyReceiptData assembly() {
  ContextAssemblyReceiptData data;
  data.context_epoch_id = epoch().id();
  data.normalized_request_digest = "sha256:request";
  data.message_window_digest = "sha256:messages";
  data.artifact_ids = {skill().id()};
  data.required_skill_artifact_ids = {skill().id()};
  data.raw_from_sequence = 1;
  data.raw_through_sequence = 9;
  data.estimated_input_tokens = 1200;
  data.mandatory_input_tokens = 300;
  return data;
}

ContextTransformReceiptData transform() {
  ContextTransformReceiptData data;
  data.source_context_epoch_id = epoch().id();
  data.transformer_identity = "compactor/2";
  data.input_artifact_ids = {skill().id()};
  // Outputs list skill then summary, matching the order of the outputs vector the case passes to
  // create and parse.
  data.output_artifact_ids = {skill().id(), summary().id()};
  data.preserved_required_artifact_ids = {skill().id()};
  return data;
}

// Fills every message member in the pin plus the three members the history case lists as optional.
RuntimeHistoryRecordData history() {
  RuntimeHistoryRecordData data;
  data.feed_id = "feed-1";
  data.sequence = 3;
  data.message_id = "m-3";
  data.trust = RuntimeTrustClass::ModelOutput;
  data.message.role = "assistant";
  // Quotes here and in the tool call's arguments exercise string escaping in the pin.
  data.message.content = "calling \"lookup\"";
  ToolCall call;
  call.id = "call-1";
  call.name = "lookup";
  call.arguments = R"({"q":"x"})";
  data.message.tool_calls = {call};
  data.message.reasoning_content = "needs a lookup";
  data.message.cache_breakpoint = true;
  data.message.image_urls = {"https://example.test/a.png"};
  data.source_payload = json{{"raw", json::array({1, 2})}};
  data.source_media_type = "application/json";
  data.predecessor_id = "sha256:m-2";
  return data;
}

// Unlike assembly and transform, this receipt's create and parse take only the data or the text.
ProviderDispatchReceiptData dispatch() {
  ProviderDispatchReceiptData data;
  data.dispatch_id = "dispatch:1";
  data.provider_binding_identity = "openai:gpt";
  data.assembly_receipt_id = "sha256:assembly";
  data.normalized_request_digest = "sha256:request";
  data.model = "gpt";
  data.streamed = true;
  return data;
}

// A failed state with an error; the pin shows response_digest written although this data never
// sets it.
ProviderDispatchOutcomeReceiptData outcome() {
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = "dispatch:1";
  data.dispatch_receipt_id = "sha256:dispatch";
  data.state = ProviderDispatchState::Failed;
  data.error = "timed out";
  return data;
}

// optional_members lists body members whose removal parse does not have to report by name; pinned
// is the one canonical text create must write.
struct Case {
  const char* name;
  std::function<std::string()> create;
  std::function<std::string(std::string_view)> parse;
  std::set<std::string> optional_members;
  const char* pinned;
};

std::vector<Case> cases() {
  // Built once and captured by value in the [=] lambdas, so they stay valid after cases() returns.
  const std::vector<ContextArtifact> artifacts{skill()};
  const std::vector<ContextArtifact> outputs{skill(), summary()};
  return {
      {"artifact", [] { return skill().serialize_canonical(); },
       [](std::string_view t) { return ContextArtifact::parse(t).serialize_canonical(); }, {},
       R"pin({"body":{"content":{"n":3,"text":"Answer in é French."},"content_digest":"sha256:21a9b25b0c1457a0adc6d03b4ffb5688e94142a14a277c17772a15c1a0db423d","covers_from_sequence":2,"covers_through_sequence":5,"kind":"RequiredSkill","media_type":"text/markdown","placement":"AfterLatestUser","priority":-7,"producer_id":"skills","required":true,"source_digest":"sha256:source","source_feed_id":"feed-1","type":"vantorel.context-artifact/1"},"id":"sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"})pin"},
      {"epoch", [] { return epoch().serialize_canonical(); },
       [](std::string_view t) { return ContextEpoch::parse(t).serialize_canonical(); }, {"predecessor_id"},
       R"pin({"body":{"artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"],"feed_id":"feed-1","guarantee_profile":"Strict","predecessor_id":"sha256:previous","raw_from_sequence":1,"raw_through_sequence":9,"raw_window_digest":"sha256:window","run_id":"run-1","sequence":4,"type":"vantorel.context-epoch/1"},"id":"sha256:f3710a546dc1709d75c6e7f24c8d9a7fd017f3d0d5ef1a5379d412e137496b16"})pin"},
      {"assembly", [=] { return ContextAssemblyReceipt::create(assembly(), epoch(), artifacts).serialize_canonical(); },
       [=](std::string_view t) { return ContextAssemblyReceipt::parse(t, epoch(), artifacts).serialize_canonical(); },
       {}, R"pin({"body":{"artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"],"context_epoch_id":"sha256:f3710a546dc1709d75c6e7f24c8d9a7fd017f3d0d5ef1a5379d412e137496b16","estimated_input_tokens":1200,"mandatory_input_tokens":300,"message_window_digest":"sha256:messages","normalized_request_digest":"sha256:request","raw_from_sequence":1,"raw_through_sequence":9,"required_skill_artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"],"type":"vantorel.context-assembly-receipt/1"},"id":"sha256:241597b167be9402d70635c4455b3dbb0bae51de50b1f01a72248485e329db6d"})pin"},
      {"transform",
       [=] { return ContextTransformReceipt::create(transform(), epoch(), artifacts, outputs).serialize_canonical(); },
       [=](std::string_view t) {
         return ContextTransformReceipt::parse(t, epoch(), artifacts, outputs).serialize_canonical();
       },
       {}, R"pin({"body":{"input_artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"],"output_artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899","sha256:37ca2289ad453e940887e678fb726aea20f687839c4bf39e2130b67ee0db1544"],"preserved_required_artifact_ids":["sha256:02e955ad28a06a9ac68fe159fcf04719a3e2669d669ee8a862f739f9af3ae899"],"source_context_epoch_id":"sha256:f3710a546dc1709d75c6e7f24c8d9a7fd017f3d0d5ef1a5379d412e137496b16","transformer_identity":"compactor/2","type":"vantorel.context-transform-receipt/1"},"id":"sha256:b98e073142131a51ebbfee78385eaee9b16b9a57b792e68e232682f8bafb5b6e"})pin"},
      {"history", [] { return RuntimeHistoryRecord::create(history()).serialize_canonical(); },
       [](std::string_view t) { return RuntimeHistoryRecord::parse(t).serialize_canonical(); },
       {"predecessor_id", "source_media_type", "source_payload"}, R"pin({"body":{"feed_id":"feed-1","message":{"cache_breakpoint":true,"content":"calling \"lookup\"","ephemeral":false,"image_urls":["https://example.test/a.png"],"reasoning_content":"needs a lookup","role":"assistant","tool_call_id":"","tool_calls":[{"arguments":"{\"q\":\"x\"}","id":"call-1","name":"lookup"}],"tool_name":""},"message_id":"m-3","predecessor_id":"sha256:m-2","sequence":3,"source_media_type":"application/json","source_payload":{"raw":[1,2]},"trust":"ModelOutput","type":"vantorel.history-record/1"},"id":"sha256:d3ce20277193b082553b5994ff5f3ead8400062cdad4eeee257d430bd727cf6b"})pin"},
      {"dispatch", [] { return ProviderDispatchReceipt::create(dispatch()).serialize_canonical(); },
       [](std::string_view t) { return ProviderDispatchReceipt::parse(t).serialize_canonical(); }, {},
       R"pin({"body":{"assembly_receipt_id":"sha256:assembly","dispatch_id":"dispatch:1","model":"gpt","normalized_request_digest":"sha256:request","provider_binding_identity":"openai:gpt","streamed":true,"type":"vantorel.provider-dispatch-receipt/1"},"id":"sha256:71c94f8825eef244806357db887ce4741d2fe8c877a429d8dc5badef46c3c8eb"})pin"},
      {"outcome", [] { return ProviderDispatchOutcomeReceipt::create(outcome()).serialize_canonical(); },
       [](std::string_view t) { return ProviderDispatchOutcomeReceipt::parse(t).serialize_canonical(); }, {},
       R"pin({"body":{"dispatch_id":"dispatch:1","dispatch_receipt_id":"sha256:dispatch","error":"timed out","response_digest":"","state":"Failed","type":"vantorel.provider-dispatch-outcome/1"},"id":"sha256:983cb94db4315bc553d4031b5cc5777edef3e11010bfbef3d449a4d8c6b241e2"})pin"},
  };
}

TEST(CanonicalText, CreateWritesThePinnedTextAndParseReadsItBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Create must write the pin byte for byte, and parsing the pin then writing it again must give
    // the pin unchanged, so both directions hold the one text.
    const std::string text = c.create();
    EXPECT_EQ(text, c.pinned);
    EXPECT_EQ(c.parse(c.pinned), c.pinned);
  }
}

TEST(CanonicalText, ParseNamesEveryMemberItMissesAndRefusesStrangers) {
  for (const Case& c : cases()) {
    // Starting from the pinned text means a failure is due to the removed member and not to the
    // rest of the record.
    const json envelope = parse_json(c.pinned);
    // Each body member but "type" is removed in turn, and each altered text must fail to parse.
    for (const auto& [member, value] : envelope["body"].items()) {
      if (member == "type") continue;
      SCOPED_TRACE(std::string(c.name) + " without " + member);
      json altered = envelope;
      altered["body"].erase(member);
      try {
        // The envelope's id is left as it was, so the altered body no longer matches it.
        c.parse(canonical_json(altered));
        ADD_FAILURE() << "parsed";
      } catch (const ContextRecordError& e) {
        // An optional member's absence is still a text whose id no longer matches.
        if (c.optional_members.count(member) == 0) {
          // A required member's absence must be reported by name, e.g. no member "feed_id" for the
          // epoch without feed_id.
          EXPECT_NE(std::string(e.what()).find("no member \"" + member + "\""), std::string::npos) << e.what();
        }
      }
    }
    // A body member that create never writes must also be refused.
    json stranger = envelope;
    stranger["body"]["unknown"] = 1;
    EXPECT_THROW(c.parse(canonical_json(stranger)), ContextRecordError) << c.name;
  }
}

}  // namespace
}  // namespace vantorel
