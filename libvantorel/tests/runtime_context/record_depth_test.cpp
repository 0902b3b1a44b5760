// Records refuse values nested deeper than vantorel accepts anywhere when they are made, and read
// back every record they made, although the canonical text wraps each value in two more levels.

#include <gtest/gtest.h>

#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/runtime_context/context_artifact.hpp"
#include "vantorel/runtime_context/errors.hpp"
#include "vantorel/runtime_context/history_record.hpp"

using namespace vantorel;

namespace {

json nested(int depth) {
  json value = "core";
  for (int level = 0; level < depth; ++level) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

std::string artifact_text(const json& content) {
  ContextArtifactData data;
  data.producer_id = "summariser";
  data.content = content;
  return ContextArtifact::create(std::move(data)).canonical_text();
}

std::string history_text(const json& payload) {
  RuntimeHistoryRecordData data;
  data.feed_id = "feed";
  data.sequence = 1;
  data.message_id = "m1";
  data.message.role = "user";
  data.message.content = "hi";
  data.source_payload = payload;
  return RuntimeHistoryRecord::create(std::move(data)).canonical_text();
}

}  // namespace

TEST(RecordDepth, WhatCreateAcceptsParseReadsAndOneLevelMoreIsRefusedAtCreate) {
  for (const int depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    SCOPED_TRACE(depth);
    const json value = nested(depth);
    if (depth <= kMaxJsonDepth) {
      const std::string artifact = artifact_text(value);
      EXPECT_EQ(ContextArtifact::parse(artifact).canonical_text(), artifact);
      EXPECT_EQ(ContextArtifact::parse(artifact).data().content, value);
      const std::string history = history_text(value);
      EXPECT_EQ(RuntimeHistoryRecord::parse(history).canonical_text(), history);
    } else {
      try {
        artifact_text(value);
        ADD_FAILURE() << "an artifact nested " << depth << " levels deep was made";
      } catch (const ContextRecordError& e) {
        EXPECT_NE(std::string(e.what()).find("content nests arrays and objects more than 1000 levels"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_THROW(history_text(value), ContextRecordError);
    }
  }
}

TEST(RecordDepth, ATextNestedDeeperThanCreateWritesIsRefusedNamingTheFieldLimit) {
  // Hand-made: the canonical text of an artifact whose content is one level too deep, which
  // create() never writes.
  std::string text = artifact_text(nested(kMaxJsonDepth));
  const std::string inner = nested(kMaxJsonDepth).dump();
  const auto at = text.find(inner);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, inner.size(), nested(kMaxJsonDepth + 1).dump());
  try {
    ContextArtifact::parse(text);
    ADD_FAILURE() << "a text with content one level too deep was read";
  } catch (const ContextRecordError& e) {
    // The limit a user can act on is the value's, not the wrapped text's.
    EXPECT_NE(std::string(e.what()).find("more than 1000 levels"), std::string::npos) << e.what();
  }
}
