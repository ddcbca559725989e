// Codec throughput: encoding a Read request, decoding a GetNameList page of 1000 names, and
// decoding and encoding a transfer report of 1000 values (floating point, time tag, flags)
// with the four transfer report header entries. Each case reports the time per PDU, MB/s and
// values/s.
//
// One Data value holding an array of 1000 such structures is decoded into fresh storage too
// (BM_DecodeArray1000, counting the array's 4000 values).
//
// The service mix (BM_EncodeServiceMix, BM_DecodeServiceMix) is one small PDU of every
// confirmed service in both directions, a confirmed error and a reject: there the envelope's
// dispatch, not the content, is most of the work. Its time is per PDU.
//
// The report and array cases run twice: with the C library's default heap settings (/retain_heap:0),
// where freeing a decoded report hands its pages back to the system and the next report
// faults them in again, and with the heap kept (/retain_heap:1: trim and mmap thresholds
// raised with mallopt, as a receiving process can do at start-up).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/strf.h"
#include "mms/codec.h"

namespace {

using namespace mms;

constexpr int kValues = 1000;

// Heap policy for one case: the defaults, or keep freed memory for reuse.
void heapPolicy(const benchmark::State& state) {
  bool retain = state.range(0) != 0;
  mallopt(M_TRIM_THRESHOLD, retain ? 256 << 20 : 128 << 10);
  mallopt(M_MMAP_THRESHOLD, retain ? 32 << 20 : 128 << 10);
}

void setRates(benchmark::State& state, std::size_t octets, std::size_t values) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * octets));
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["octets/PDU"] = static_cast<double>(octets);
}

MMSPDU readRequest() {
  ReadRequest r;
  r.VariableAccessSpecification.emplace().ListOfVariable = {
      VariableSpec{ObjectRef{"ICC1", "Line_Flow_MW_0001"}, "ICC1", ""}};
  return ConfirmedRequestPDU{42, ConfirmedServiceRequest{.Read = r}};
}

core::Bytes nameListResponse() {
  GetNameListResponse names;
  for (int i = 0; i < kValues; ++i) names.ListOfIdentifier.push_back(core::strf("Substation_%03d_Point_%04d", i % 37, i));
  names.MoreFollows = true;
  return *EncodeMMSPDU(ConfirmedResponsePDU{7, ConfirmedServiceResponse{.GetNameList = names}});
}

MMSPDU transferReport() {
  InformationReport r;
  auto& vars = r.VariableAccessSpecification.emplace().ListOfVariable;
  auto add = [&](const std::string& item, DataValue v) {
    vars.push_back(VariableSpec{ObjectRef{"ICC1", item}, "ICC1", ""});
    r.ListOfAccessResult.push_back(AccessResult{std::move(v), std::nullopt});
  };
  DataValue name;
  name.Type = DataType::Structure;
  name.StructVal.append(NewIntegerValue(1));
  name.StructVal.append(NewVisibleStringValue("ICC1"));
  name.StructVal.append(NewVisibleStringValue("DSTS_0001"));
  add("Transfer_Set_Name", name);
  add("Transfer_Set_Time_Stamp", NewIntegerValue(1765872000));
  DataValue cond;
  cond.Type = DataType::BitString;
  cond.BitStringVal = {0x40};
  cond.BitStringUnused = 3;
  add("DSConditions_Detected", cond);
  add("Event_Code_Detected", NewIntegerValue(0));
  for (int i = 0; i < kValues; ++i) {
    DataValue flags;
    flags.Type = DataType::BitString;
    flags.BitStringVal = {static_cast<std::uint8_t>(i & 0xF0)};
    DataValue v;
    v.Type = DataType::Structure;
    v.StructVal.append(NewFloat32Value(static_cast<float>(i) * 0.25f));
    v.StructVal.append(NewIntegerValue(1765872000 + i));
    v.StructVal.append(flags);
    add(core::strf("Point_%04d", i), v);
  }
  return UnconfirmedPDU{UnconfirmedService{r}};
}

// One Data value: an array of 1000 structures (float, 32-bit time tag, 8-bit flags), decoded
// into fresh storage each time.
void BM_DecodeArray1000(benchmark::State& state) {
  heapPolicy(state);
  DataValue array;
  array.Type = DataType::Array;
  for (int i = 0; i < kValues; ++i) {
    DataValue flags;
    flags.Type = DataType::BitString;
    flags.BitStringVal = {static_cast<std::uint8_t>(i & 0xF0)};
    DataValue v;
    v.Type = DataType::Structure;
    v.StructVal.append(NewFloat32Value(static_cast<float>(i) * 0.25f));
    v.StructVal.append(NewIntegerValue(1765872000 + i));
    v.StructVal.append(flags);
    array.ArrayVal.push_back(std::move(v));
  }
  asn1ber::ReverseByteArrayOutputStream os(1 << 16);
  EncodeDataValue(os, array);
  core::Bytes octets = os.GetArray();
  for (auto _ : state) {
    auto v = DecodeDataValue(core::view(octets));
    if (!v || v->ArrayVal.size() != kValues) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  setRates(state, octets.size(), kValues * 4);
}

void BM_EncodeReadRequest(benchmark::State& state) {
  MMSPDU pdu = readRequest();
  std::size_t size = 0;
  for (auto _ : state) {
    auto octets = EncodeMMSPDU(pdu);
    size = octets->size();
    benchmark::DoNotOptimize(octets);
  }
  setRates(state, size, 1);
}

void BM_DecodeGetNameListResponse1000(benchmark::State& state) {
  heapPolicy(state);
  core::Bytes octets = nameListResponse();
  for (auto _ : state) {
    auto pdu = DecodeMMSPDU(core::view(octets));
    if (!pdu || std::get<ConfirmedResponsePDU>(*pdu).Service->GetNameList->ListOfIdentifier.size() != kValues) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(pdu);
  }
  setRates(state, octets.size(), kValues);
}

void BM_DecodeInformationReport1000(benchmark::State& state) {
  heapPolicy(state);
  core::Bytes octets = *EncodeMMSPDU(transferReport());
  for (auto _ : state) {
    auto pdu = DecodeMMSPDU(core::view(octets));
    if (!pdu || std::get<UnconfirmedPDU>(*pdu).Service->InformationReport->ListOfAccessResult.size() != kValues + 4) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(pdu);
  }
  setRates(state, octets.size(), kValues + 4);
}

// The receive thread's way: every report decoded into the storage of the one before.
void BM_DecodeInformationReport1000Reused(benchmark::State& state) {
  core::Bytes octets = *EncodeMMSPDU(transferReport());
  MMSPDU pdu;
  for (auto _ : state) {
    if (!DecodeMMSPDU(core::view(octets), pdu) ||
        std::get<UnconfirmedPDU>(pdu).Service->InformationReport->ListOfAccessResult.size() != kValues + 4) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(pdu);
  }
  setRates(state, octets.size(), kValues + 4);
}

void BM_EncodeInformationReport1000(benchmark::State& state) {
  heapPolicy(state);
  MMSPDU pdu = transferReport();
  std::size_t size = 0;
  for (auto _ : state) {
    auto octets = EncodeMMSPDU(pdu);
    size = octets->size();
    benchmark::DoNotOptimize(octets);
  }
  setRates(state, size, kValues + 4);
}

// One small PDU of every confirmed service, requests and responses, then an error and a reject.
std::vector<MMSPDU> serviceMix() {
  ObjectRef point{"ICC1", "Line_Flow_MW_0001"};
  VariableAccessSpecification spec;
  spec.ListOfVariable = {VariableSpec{point, "ICC1", ""}};
  DataValue value = NewFloat32Value(12.5f);
  TypeSpecification real;
  real.Type = DataType::FloatingPoint;
  std::vector<ConfirmedServiceRequest> requests = {
      {.Read = ReadRequest{false, spec}},
      {.Write = WriteRequest{spec, {value}}},
      {.GetNameList = GetNameListRequest{9, 1, "ICC1", ""}},
      {.GetVariableAccessAttributes = GetVariableAccessAttributesRequest{point}},
      {.DefineNamedVariableList = DefineNamedVariableListRequest{"ICC1/DS1", {point}}},
      {.GetNamedVariableListAttributes = GetNamedVariableListAttributesRequest{"ICC1/DS1"}},
      {.DeleteNamedVariableList = DeleteNamedVariableListRequest{"ICC1/DS1", {}, 0, ""}},
      {.Identify = IdentifyRequest{}},
  };
  std::vector<ConfirmedServiceResponse> responses = {
      {.Read = ReadResponse{std::nullopt, {AccessResult{value, std::nullopt}}}},
      {.Write = WriteResponse{{WriteResult{}}}},
      {.GetNameList = GetNameListResponse{{"A", "B", "C"}, false}},
      {.GetVariableAccessAttributes = GetVariableAccessAttributesResponse{false, real}},
      {.DefineNamedVariableList = DefineNamedVariableListResponse{}},
      {.GetNamedVariableListAttributes = GetNamedVariableListAttributesResponse{false, {point}}},
      {.DeleteNamedVariableList = DeleteNamedVariableListResponse{1, 1}},
      {.Identify = IdentifyResponse{"Vendor", "Model", "1.0"}},
  };
  std::vector<MMSPDU> pdus;
  std::uint32_t id = 1;
  for (auto& s : requests) pdus.push_back(ConfirmedRequestPDU{id++, s});
  for (auto& s : responses) pdus.push_back(ConfirmedResponsePDU{id++, s});
  pdus.push_back(ConfirmedErrorPDU{id++, "", 2, 1});
  pdus.push_back(RejectPDU{id, 1, 5});
  return pdus;
}

void BM_EncodeServiceMix(benchmark::State& state) {
  std::vector<MMSPDU> pdus = serviceMix();
  std::size_t octets = 0;
  for (auto _ : state) {
    for (const MMSPDU& pdu : pdus) {
      auto r = EncodeMMSPDU(pdu);
      octets += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pdus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(octets));
}

void BM_DecodeServiceMix(benchmark::State& state) {
  std::vector<core::Bytes> encoded;
  std::size_t size = 0;
  for (const MMSPDU& pdu : serviceMix()) {
    encoded.push_back(*EncodeMMSPDU(pdu));
    size += encoded.back().size();
  }
  MMSPDU into;
  for (auto _ : state) {
    for (const core::Bytes& octets : encoded) {
      if (!DecodeMMSPDU(core::view(octets), into)) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(into);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_EncodeReadRequest);
BENCHMARK(BM_EncodeServiceMix);
BENCHMARK(BM_DecodeServiceMix);
BENCHMARK(BM_DecodeArray1000)->ArgName("retain_heap")->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeGetNameListResponse1000)->ArgName("retain_heap")->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeInformationReport1000)->ArgName("retain_heap")->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeInformationReport1000Reused);
BENCHMARK(BM_EncodeInformationReport1000)->ArgName("retain_heap")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
