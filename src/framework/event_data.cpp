#include "framework/event_data.h"

#include <cstring>

namespace {

WString UpToNul(WString text) {
  if (auto nul = text.find(u'\0'); nul != WString::npos) text.resize(nul);
  return text;
}

}  // namespace

EventData::EventData(WString source, WString type, WString subject)
    : Source(UpToNul(std::move(source))), Type(UpToNul(std::move(type))), Subject(UpToNul(std::move(subject))) {}

EventData::~EventData() { Clear(); }

void EventData::Clear() {
  delete[] Payload;
  Payload = nullptr;
  PayloadLength = 0;
  Source.clear();
  Type.clear();
  Sender.clear();
  TextA.clear();
  TextB.clear();
  Subject.clear();
  CodeA = kDefaultCode;
  CodeB = kDefaultCode;
  Value = 0;
  Entries.clear();
}

void EventData::SetPayload(const void* bytes, std::uint32_t length) {
  delete[] Payload;
  Payload = nullptr;
  PayloadLength = length;
  if (length > 0) {
    Payload = new std::uint8_t[length];
    std::memcpy(Payload, bytes, length);
  }
}

std::unique_ptr<EventData> CopyEventData(const EventData& record) {
  auto copy = std::make_unique<EventData>();
  copy->Source = record.Source;
  copy->Type = record.Type;
  copy->CodeA = record.CodeA;
  copy->Sender = record.Sender;
  copy->CodeB = record.CodeB;
  copy->TextA = record.TextA;
  copy->TextB = record.TextB;
  copy->SetPayload(record.Payload, record.Payload != nullptr ? record.PayloadLength : 0);
  copy->Value = record.Value;
  copy->Subject = record.Subject;
  copy->Entries = record.Entries;
  return copy;
}
