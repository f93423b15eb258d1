// tavornks's filters as the system and a client see them: one filter factory per endpoint with
// its reference string, its interfaces and their registry values (read back with tavorn-reg), and
// the filter descriptor a client reaches: pins, data ranges, framing, nodes and connections of
// each endpoint type, before and since Windows Vista.
#include <ks/client.h>
#include <ksmedia.h>

#include <w32/sysroot.h>
#include <w32/winerror.h>
#include <w32/winreg.h>

#include "ChildProcess.h"
#include "KernelTest.h"
#include "ScriptedLowerDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kstest::EnabledLink;
using kstest::EnabledReferences;
using kstest::LoadedDriver;
using kstest::MakeEndpoint;

// Both control flags together; endpoints built with it get a mute node and a volume node.
constexpr UCHAR kVolumeAndMute = kEndpointHasVolume | kEndpointHasMute;
// In the connection tables below, this value in a node field stands for the filter itself, so the
// pin number next to it is a filter pin, not a node pin.
constexpr ULONG kNoNode = KSFILTER_NODE;
// The value that each interface's CLSID entry must show in the tavorn-reg output, compared as
// text.
const char kKsProxyClsid[] = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

// Tests may switch the emulated Windows version; TearDown resets it before the base teardown, so a
// test that stops early on a failed ASSERT does not leave its version to later tests.
class FilterTest : public KernelTest {
 protected:
  void TearDown() override {
    kstest::ResetWindowsVersion();
    KernelTest::TearDown();
  }
};

// Each char16_t code unit is cut to a char, so only ASCII text comes out right; the references,
// names and registry paths used here are ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The output of `tavorn-reg query HKLM\<path>`, run as a user runs it, on the test's root.
std::string RegQuery(const std::u16string& path) {
  // The output goes to a file under the test's system root, so that it can be read back once the
  // child has finished.
  const std::string outputFile = w32::SystemPath("reg-query.txt");
  // The shell gets tavorn-reg, the key and the output file as $0, $1 and $2 rather than inside the
  // script text, so nothing in them needs quoting. exec makes the child's exit status that of
  // tavorn-reg, and 2>&1 puts its errors into the file, where a failing caller prints them.
  ChildProcess child({"/bin/sh", "-c", "exec \"$0\" query \"$1\" >\"$2\" 2>&1", TAVORN_REG,
                      "HKLM\\" + Narrow(path), outputFile});
  // EXPECT rather than ASSERT, so the output is still read and returned and the caller's checks
  // can print it.
  EXPECT_EQ(child.Finish(), 0) << Narrow(path);
  std::ifstream file(outputFile, std::ios::binary);
  std::stringstream output;
  output << file.rdbuf();
  return output.str();
}

// The FriendlyName of an interface, read with the registry API; empty when there is none.
std::u16string FriendlyName(const GUID& category, const std::u16string& link) {
  HKEY key = nullptr;
  // A key that does not open gives the same empty result as a missing value.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kstest::InterfaceParametersPath(category, link).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return {};
  char16_t name[128] = {};
  // The size is in bytes and leaves out the last char16_t of the zero-filled buffer: 256 - 2 =
  // 254. A value that fills all 127 characters without a NUL is still terminated by that spare
  // slot.
  DWORD size = sizeof name - sizeof(char16_t), type = 0;
  const LONG read = RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(key);
  // A failed read, including a value too long for the buffer, or a type other than REG_SZ, gives
  // an empty string.
  return read == ERROR_SUCCESS && type == REG_SZ ? std::u16string(name) : std::u16string();
}

// These are the references expected for kstest::DefaultEndpoints(), in the order EnabledReferences
// returns them. Each one is the type, a two-digit ordinal counted per type from 1, and a two-digit
// channel count.
std::vector<std::u16string> DefaultReferences() {
  std::vector<std::u16string> references;
  auto add = [&](const char* type, int count, int channels) {
    for (int i = 1; i <= count; ++i) {
      char text[48];
      // For example, type "PcmSource" with i = 3 and channels = 2 gives "PcmSource_03_02"; the
      // 48-byte buffer holds the longest type with room to spare.
      std::snprintf(text, sizeof text, "%s_%02d_%02d", type, i, channels);
      // Each ASCII char is widened to one char16_t.
      references.emplace_back(text, text + std::strlen(text));
    }
  };
  // 8 + 1 + 1 + 11 + 1 = 22 references, listed type by type in this order.
  add("PcmRenderer", 8, 2);
  add("SPDIFRenderer", 1, 2);
  add("MidiRenderer", 1, 1);
  add("PcmSource", 11, 2);
  add("MidiSource", 1, 1);
  return references;
}

// The ordinal counts endpoints of the same type only. In the second case, the MIDI source between
// the two renderers leaves the 8-channel renderer as PcmRenderer_02_08, and the second argument of
// MakeEndpoint is the channel count.
TEST_F(FilterTest, EveryEndpointGetsAFilterNamedByTypeOrdinalAndChannels) {
  struct Case {
    const char* what;
    std::vector<EndpointDescriptor> endpoints;
    std::vector<std::u16string> references;
  };
  const Case cases[] = {
      {"the default table", kstest::DefaultEndpoints(), DefaultReferences()},
      {"a MIDI input between two playback endpoints",
       {MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 1, 0, u"A"), MakeEndpoint(EndpointTypeMidiSource, 1, 1, 2, 0, u"B"),
        MakeEndpoint(EndpointTypePcmRenderer, 8, 1, 3, 0, u"C")},
       {u"PcmRenderer_01_02", u"MidiSource_01_01", u"PcmRenderer_02_08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh driver for each case, with the endpoint table set on the lower device before Load
    // and Start.
    LoadedDriver driver;
    driver.Lower.SetEndpoints(c.endpoints);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    // The vectors are compared whole, so the order of the interfaces matters as well as their set.
    EXPECT_EQ(EnabledReferences(KSCATEGORY_AUDIO), c.references);
    // Each filter is also a render or a capture interface, by its endpoint's direction.
    std::vector<std::u16string> render, capture;
    // This pairs endpoints[i] with references[i], so it relies on each case listing its references
    // in endpoint order. The bound on both sizes keeps the indexing in range if the two lists
    // differ in length.
    for (size_t i = 0; i < c.endpoints.size() && i < c.references.size(); ++i) {
      const ULONG type = c.endpoints[i].Type;
      // Only the three renderer types count as playback; every other type is expected under the
      // capture category.
      const bool plays =
          type == EndpointTypePcmRenderer || type == EndpointTypeSPDIFRenderer || type == EndpointTypeMidiRenderer;
      (plays ? render : capture).push_back(c.references[i]);
    }
    EXPECT_EQ(EnabledReferences(KSCATEGORY_RENDER), render);
    EXPECT_EQ(EnabledReferences(KSCATEGORY_CAPTURE), capture);
    // Each case must end with RemoveAndUnload returning 0.
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

// This uses the lower device's default table, so the expected names are that table's endpoint
// names. PcmSource_09_02 shows that a source's name need not start with its type.
TEST_F(FilterTest, InterfacesCarryTheProxyClassAndTheEndpointName) {
  LoadedDriver driver;
  ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
  ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
  struct Case {
    const char16_t* reference;
    const char* name;
    const GUID* direction;  // the filter's render or capture category
  };
  const Case cases[] = {
      {u"PcmRenderer_01_02", "Tavorn Out 1/2", &KSCATEGORY_RENDER},
      {u"PcmRenderer_08_02", "Tavorn Out 15/16", &KSCATEGORY_RENDER},
      {u"SPDIFRenderer_01_02", "Tavorn SPDIF 1/2", &KSCATEGORY_RENDER},
      {u"MidiRenderer_01_01", "Tavorn Midi Out", &KSCATEGORY_RENDER},
      {u"PcmSource_09_02", "Tavorn SPDIF In 1/2", &KSCATEGORY_CAPTURE},
      {u"PcmSource_11_02", "Tavorn Virtual In 3/4", &KSCATEGORY_CAPTURE},
      {u"MidiSource_01_01", "Tavorn Midi In", &KSCATEGORY_CAPTURE},
  };
  for (const Case& c : cases) {
    // The render or capture interface of the filter carries the same values.
    for (const GUID* category : {&KSCATEGORY_AUDIO, c.direction}) {
      SCOPED_TRACE(Narrow(c.reference) + (category == &KSCATEGORY_AUDIO ? " audio" : " render or capture"));
      // An empty link means no enabled interface with that reference; the ASSERT ends the current
      // case.
      const std::u16string link = EnabledLink(*category, c.reference);
      ASSERT_FALSE(link.empty());
      const std::string output = RegQuery(kstest::InterfaceParametersPath(*category, link));
      // This matches a whole tavorn-reg output line: four spaces, the value name, four spaces, the
      // type, four spaces and the data up to the newline. A value with extra text or of another
      // type is not matched.
      EXPECT_NE(output.find(std::string("    CLSID    REG_SZ    ") + kKsProxyClsid + "\n"), std::string::npos)
          << output;
      EXPECT_NE(output.find(std::string("    FriendlyName    REG_SZ    ") + c.name + "\n"), std::string::npos)
          << output;
    }
  }
  EXPECT_EQ(driver.RemoveAndUnload(), 0u);
}

// Names and identification strings that fill their fields without a terminating NUL are read
// only inside them: the name is cut to the field less one character.
TEST_F(FilterTest, UnterminatedNamesAndIdentificationStringsAreReadOnlyInsideTheirFields) {
  // Runs once as a version-10 system and once as major 5, minor 1, the version set before the
  // driver loads.
  for (DWORD major : {10u, 5u}) {
    SCOPED_TRACE(testing::Message() << "Windows major version " << major);
    kstest::SetWindowsVersion(major, major == 5 ? 1 : 0);
    LoadedDriver driver;
    std::vector<EndpointDescriptor> endpoints = {
        MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 1, kVolumeAndMute, u""),
        MakeEndpoint(EndpointTypeMidiSource, 1, 1, 2, 0, u""),
    };
    // Every character of each name is 'N', so neither name field holds a NUL.
    for (EndpointDescriptor& endpoint : endpoints) std::fill(std::begin(endpoint.Name), std::end(endpoint.Name), u'N');
    driver.Lower.SetEndpoints(endpoints);
    // Identification strings that fill their fields with the text of the unit's interface path,
    // so that a search for either that ran past its field would go on matching.
    const std::u16string path = u"USB#VID_4F53&PID_1616&MI_01#7&1A2B3C&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    DeviceSettings settings = kstest::DefaultSettings();
    std::copy_n(path.begin(), kIdentificationChars, settings.Identification1);
    std::copy_n(path.begin() + kIdentificationChars, kIdentificationChars, settings.Identification2);
    driver.Lower.SetSettings(settings);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    // The expected friendly name is the field's length less one, all 'N': the driver keeps one
    // character of room for the terminator.
    const std::u16string cut(kEndpointNameChars - 1, u'N');
    for (const char16_t* reference : {u"PcmRenderer_01_02", u"MidiSource_01_01"}) {
      const std::u16string name = FriendlyName(KSCATEGORY_AUDIO, EnabledLink(KSCATEGORY_AUDIO, reference));
      // Both the playback and the MIDI input filter must show the cut name under the audio
      // category.
      EXPECT_TRUE(name == cut) << Narrow(reference) << ": " << Narrow(name);
    }
    // The same strings pushed with a new rate (which rewrites engine formats since Vista).
    settings.SampleRate = 96000;
    driver.Bus.Callback()->SettingsChanged(&settings);
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    // Resetting inside the loop lets the second pass start from the default version; TearDown
    // covers a pass that stops early.
    kstest::ResetWindowsVersion();
  }
}

// Filter descriptors ------------------------------------------------------------------------------

struct ExpectedNode {
  const GUID* type;
  const GUID* name;  // null: no name
  // One of the KSPROPERTY_AUDIO_* ids that CheckNodeAutomation looks for in the node's table.
  ULONG property;    // the property of its automation table; 0: no table
};
// This marks a node that must have no automation table at all.
constexpr ULONG kNoProperty = 0;

// Pcm and Midi are streaming pins with create handlers; Bridge is a pin without instances that
// stands for a connector such as a speaker, a line input or an S/PDIF jack.
enum class PinKind { Pcm, Midi, Bridge };

struct ExpectedPin {
  KSPIN_DATAFLOW flow;
  KSPIN_COMMUNICATION communication;
  const GUID* category;
  PinKind kind;
  ULONG interfaces;  // standard and looped streaming on audio playback pins
};

// The Windows versions a filter's shape holds for.
enum class Era { Any, Vista, Xp };

// One expected filter descriptor. reference picks the filter, render picks its second category,
// and pins, nodes and connections are listed in descriptor order, so a pin's position is its
// filter pin number and a node's position is its node number.
struct Topology {
  const char* what;
  Era era;
  const char16_t* reference;
  bool render;
  std::vector<ExpectedPin> pins;
  std::vector<ExpectedNode> nodes;
  std::vector<KSTOPOLOGY_CONNECTION> connections;
};

// For failure messages only: it prints Data1 to Data3 and the first two Data4 bytes, then "...",
// so it does not show the whole GUID. The longest output is 29 characters plus the NUL, which fits
// in 40.
std::string Text(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-...}", guid.Data1, guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1]);
  return text;
}

// A null GUID pointer prints as "null".
std::string Text(const GUID* guid) { return guid != nullptr ? Text(*guid) : "null"; }

// Two nulls match, and one null matches nothing. Otherwise the GUIDs are compared by value, so a
// descriptor that points at its own copy of a standard GUID still matches.
bool Same(const GUID* a, const GUID* b) { return a == nullptr || b == nullptr ? a == b : *a == *b; }

// The one property and the control-change event of a node's automation table.
void CheckNodeAutomation(const KSAUTOMATION_TABLE* table, ULONG property, ULONG channels) {
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->PropertySetsCount, 1u);
  EXPECT_TRUE(*table->PropertySets[0].Set == KSPROPSETID_Audio);
  ASSERT_EQ(table->PropertySets[0].PropertiesCount, 1u);
  const KSPROPERTY_ITEM& item = table->PropertySets[0].PropertyItem[0];
  EXPECT_EQ(item.PropertyId, property);
  EXPECT_NE(item.GetPropertyHandler, nullptr);
  EXPECT_NE(item.SetPropertyHandler, nullptr);
  // MinProperty is the size of a channel-addressed node request. MinData is 4 bytes, enough for
  // the BOOL of mute or the LONG of a volume level.
  EXPECT_EQ(item.MinProperty, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
  EXPECT_EQ(item.MinData, 4u);
  // Mute describes its channels in static Values. Volume carries no Values and has a
  // SupportHandler instead.
  if (property == KSPROPERTY_AUDIO_MUTE) {
    ASSERT_NE(item.Values, nullptr);
    EXPECT_TRUE(item.Values->PropTypeSet.Set == KSPROPTYPESETID_General);
    EXPECT_EQ(item.Values->PropTypeSet.Id, 11u);  // VT_BOOL
    ASSERT_EQ(item.Values->MembersListCount, 1u);
    // One member per channel, with the multichannel basic-support flag; a stereo endpoint gives 2
    // and a MIDI endpoint gives 1.
    EXPECT_EQ(item.Values->MembersList[0].MembersHeader.MembersCount, channels);
    EXPECT_EQ(item.Values->MembersList[0].MembersHeader.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
  } else {
    EXPECT_EQ(item.Values, nullptr);
    EXPECT_NE(item.SupportHandler, nullptr);
  }
  ASSERT_EQ(table->EventSetsCount, 1u);
  EXPECT_TRUE(*table->EventSets[0].Set == KSEVENTSETID_AudioControlChange);
  ASSERT_EQ(table->EventSets[0].EventsCount, 1u);
  EXPECT_EQ(table->EventSets[0].EventItem[0].EventId, ULONG(KSEVENT_CONTROL_CHANGE));
  // Clients register for control changes with a plain KSEVENTDATA.
  EXPECT_EQ(table->EventSets[0].EventItem[0].DataInput, sizeof(KSEVENTDATA));
}

// The framing item of a streaming pin, with frames of `minimum` to `maximum` bytes.
void CheckFraming(const KSALLOCATOR_FRAMING_EX* framing, ULONG minimum, ULONG maximum) {
  // Every streaming pin must have exactly one item with 1:1 compression, four frames in non-paged
  // system memory and an unbounded physical range. Only the framing range differs between pins.
  ASSERT_NE(framing, nullptr);
  ASSERT_EQ(framing->CountItems, 1u);
  EXPECT_EQ(framing->OutputCompression.RatioNumerator, 1u);
  EXPECT_EQ(framing->OutputCompression.RatioDenominator, 1u);
  const KS_FRAMING_ITEM& item = framing->FramingItem[0];
  EXPECT_TRUE(item.MemoryType == KSMEMORY_TYPE_KERNEL_NONPAGED);
  EXPECT_EQ(item.Flags, KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY);
  EXPECT_EQ(item.Frames, 4u);
  EXPECT_EQ(item.PhysicalRange.MinFrameSize, 0u);
  EXPECT_EQ(item.PhysicalRange.MaxFrameSize, 0xFFFFFFFFu);
  EXPECT_EQ(item.FramingRange.Range.MinFrameSize, minimum);
  EXPECT_EQ(item.FramingRange.Range.MaxFrameSize, maximum);
  EXPECT_EQ(item.FramingRange.Range.Stepping, 1u);
}

// The header is checked first, then each pin, the filter's own automation and dispatch, the nodes
// and finally the connections. The counts are checked with ASSERT so that the indexed loops after
// them stay inside the descriptor's arrays.
void CheckDescriptor(const KSFILTER_DESCRIPTOR* descriptor, const Topology& expected, ULONG channels) {
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->Version, KSFILTER_DESCRIPTOR_VERSION);
  EXPECT_EQ(descriptor->Flags, 0u);
  EXPECT_TRUE(Same(descriptor->ReferenceGuid, &KSNAME_Filter));
  ASSERT_NE(descriptor->Dispatch, nullptr);
  EXPECT_NE(descriptor->Dispatch->Create, nullptr);
  EXPECT_EQ(descriptor->ComponentId, nullptr);
  // Two categories: audio first, then render or capture according to the expected direction.
  ASSERT_EQ(descriptor->CategoriesCount, 2u);
  EXPECT_TRUE(descriptor->Categories[0] == KSCATEGORY_AUDIO);
  EXPECT_TRUE(descriptor->Categories[1] == (expected.render ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE));

  // PinDescriptors is indexed as an array of KSPIN_DESCRIPTOR_EX below, which holds only if the
  // descriptor says its entries are that size.
  ASSERT_EQ(descriptor->PinDescriptorSize, sizeof(KSPIN_DESCRIPTOR_EX));
  ASSERT_EQ(descriptor->PinDescriptorsCount, expected.pins.size());
  for (size_t i = 0; i < expected.pins.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pin " << i);
    const KSPIN_DESCRIPTOR_EX& pin = descriptor->PinDescriptors[i];
    const ExpectedPin& want = expected.pins[i];
    EXPECT_EQ(pin.PinDescriptor.DataFlow, want.flow);
    EXPECT_EQ(pin.PinDescriptor.Communication, want.communication);
    EXPECT_TRUE(Same(pin.PinDescriptor.Category, want.category)) << Text(pin.PinDescriptor.Category);
    ASSERT_NE(pin.Dispatch, nullptr);
    // A bridge pin has the master-volume name, no possible instances, no create handler, one
    // analog audio range and a framing list with no items.
    if (want.kind == PinKind::Bridge) {
      EXPECT_TRUE(Same(pin.PinDescriptor.Name, &KSAUDFNAME_MASTER_VOLUME));
      EXPECT_EQ(pin.InstancesPossible, 0u);
      EXPECT_EQ(pin.Flags, 0u);
      EXPECT_EQ(pin.Dispatch->Create, nullptr);
      ASSERT_EQ(pin.PinDescriptor.DataRangesCount, 1u);
      const KSDATARANGE& range = *pin.PinDescriptor.DataRanges[0];
      EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
      EXPECT_TRUE(range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
      EXPECT_TRUE(range.SubFormat == KSDATAFORMAT_SUBTYPE_ANALOG);
      EXPECT_TRUE(range.Specifier == KSDATAFORMAT_SPECIFIER_NONE);
      ASSERT_NE(pin.AllocatorFraming, nullptr);
      EXPECT_EQ(pin.AllocatorFraming->CountItems, 0u);
    } else {
      EXPECT_EQ(pin.PinDescriptor.Name, nullptr);
      EXPECT_NE(pin.Dispatch->Create, nullptr);
      EXPECT_NE(pin.Dispatch->SetDataFormat, nullptr);
      EXPECT_NE(pin.IntersectHandler, nullptr);
      EXPECT_EQ(pin.PinDescriptor.InterfacesCount, want.interfaces);
    }
    // The MIDI flags value is compared as a whole. Any number of MIDI instances may exist, and
    // frames run from 32 to 64 bytes.
    if (want.kind == PinKind::Midi) {
      EXPECT_EQ(pin.Flags, 0x00010001u);
      EXPECT_EQ(pin.InstancesPossible, 0xFFFFFFFFu);
      CheckFraming(pin.AllocatorFraming, 32, 64);
      ASSERT_EQ(pin.PinDescriptor.DataRangesCount, 1u);
      // The range is read as KSDATARANGE_MUSIC; the FormatSize check on the next line confirms
      // that the range is that large.
      const auto* range = reinterpret_cast<const KSDATARANGE_MUSIC*>(pin.PinDescriptor.DataRanges[0]);
      EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_MUSIC));
      EXPECT_TRUE(range->DataRange.MajorFormat == KSDATAFORMAT_TYPE_MUSIC);
      EXPECT_TRUE(range->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI);
      EXPECT_TRUE(range->DataRange.Specifier == KSDATAFORMAT_SPECIFIER_NONE);
      EXPECT_TRUE(range->Technology == KSMUSIC_TECHNOLOGY_PORT);
      EXPECT_EQ(range->ChannelMask, 0xFFFFFFFFu);
    } else if (want.kind == PinKind::Pcm) {
      EXPECT_EQ(pin.Flags, 0x00410011u);
    }
    // These hold for every pin, bridge pins included.
    EXPECT_NE(pin.Dispatch->Process, nullptr);
    EXPECT_NE(pin.Dispatch->SetDeviceState, nullptr);
    EXPECT_EQ(pin.InstancesNecessary, 0u);
    EXPECT_EQ(pin.PinDescriptor.MediumsCount, 0u);
    // Every pin answers the audio position, get only.
    const KSAUTOMATION_TABLE* automation = pin.AutomationTable;
    ASSERT_NE(automation, nullptr);
    ASSERT_EQ(automation->PropertySetsCount, 1u);
    EXPECT_TRUE(*automation->PropertySets[0].Set == KSPROPSETID_Audio);
    ASSERT_EQ(automation->PropertySets[0].PropertiesCount, 1u);
    const KSPROPERTY_ITEM& position = automation->PropertySets[0].PropertyItem[0];
    EXPECT_EQ(position.PropertyId, ULONG(KSPROPERTY_AUDIO_POSITION));
    EXPECT_NE(position.GetPropertyHandler, nullptr);
    EXPECT_EQ(position.SetPropertyHandler, nullptr);
    EXPECT_EQ(position.MinProperty, sizeof(KSPROPERTY));
    EXPECT_EQ(position.MinData, sizeof(KSAUDIO_POSITION));
    EXPECT_EQ(automation->EventSetsCount, 0u);
  }
  // The filter itself has no automation of its own.
  ASSERT_NE(descriptor->AutomationTable, nullptr);
  EXPECT_EQ(descriptor->AutomationTable->PropertySetsCount, 0u);
  EXPECT_EQ(descriptor->AutomationTable->EventSetsCount, 0u);
  // The filter dispatch must have Create only, with no Close or Process.
  EXPECT_EQ(descriptor->Dispatch->Close, nullptr);
  EXPECT_EQ(descriptor->Dispatch->Process, nullptr);

  ASSERT_EQ(descriptor->NodeDescriptorSize, sizeof(KSNODE_DESCRIPTOR));
  ASSERT_EQ(descriptor->NodeDescriptorsCount, expected.nodes.size());
  for (size_t i = 0; i < expected.nodes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "node " << i);
    const KSNODE_DESCRIPTOR& node = descriptor->NodeDescriptors[i];
    EXPECT_TRUE(Same(node.Type, expected.nodes[i].type)) << Text(node.Type);
    EXPECT_TRUE(Same(node.Name, expected.nodes[i].name)) << Text(node.Name);
    // kNoProperty means the node must have no table; any other value must be that node's single
    // audio property.
    if (expected.nodes[i].property == kNoProperty)
      EXPECT_EQ(node.AutomationTable, nullptr);
    else
      CheckNodeAutomation(node.AutomationTable, expected.nodes[i].property, channels);
  }
  ASSERT_EQ(descriptor->ConnectionsCount, expected.connections.size());
  for (size_t i = 0; i < expected.connections.size(); ++i) {
    // Connections are compared field by field, in order.
    const KSTOPOLOGY_CONNECTION& got = descriptor->Connections[i];
    const KSTOPOLOGY_CONNECTION& want = expected.connections[i];
    EXPECT_TRUE(got.FromNode == want.FromNode && got.FromNodePin == want.FromNodePin && got.ToNode == want.ToNode &&
                got.ToNodePin == want.ToNodePin)
        << "connection " << i << ": {" << int(got.FromNode) << ", " << got.FromNodePin << ", " << int(got.ToNode)
        << ", " << got.ToNodePin << "}";
  }
}

// The endpoints whose filters the topology cases open, one of each kind of chain.
std::vector<EndpointDescriptor> TopologyEndpoints() {
  // Four PCM renderers cover the four flag combinations, giving PcmRenderer_01_02 to
  // PcmRenderer_04_02, followed by two PCM sources, two S/PDIF renderers and one MIDI endpoint in
  // each direction. Every filter here has 2 channels except the two MIDI ones, which have 1.
  return {
      MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 1, 0, u"Out flags 0"),
      MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 2, kEndpointHasVolume, u"Out flags 1"),
      MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 3, kEndpointHasMute, u"Out flags 2"),
      MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 4, kVolumeAndMute, u"Out flags 3"),
      MakeEndpoint(EndpointTypePcmSource, 2, 1, 5, 0, u"In flags 0"),
      MakeEndpoint(EndpointTypePcmSource, 2, 1, 6, kVolumeAndMute, u"In flags 3"),
      MakeEndpoint(EndpointTypeSPDIFRenderer, 2, 1, 7, kEndpointHasVolume, u"SPDIF flags 1"),
      MakeEndpoint(EndpointTypeSPDIFRenderer, 2, 1, 8, kVolumeAndMute, u"SPDIF flags 3"),
      MakeEndpoint(EndpointTypeMidiRenderer, 1, 1, 9, kVolumeAndMute, u"Midi Out"),
      MakeEndpoint(EndpointTypeMidiSource, 1, 1, 10, kVolumeAndMute, u"Midi In"),
  };
}

std::vector<Topology> TopologyCases() {
  // Each pin and node is a building block shared by several cases below. Only the playback pin
  // expects 2 interfaces.
  const ExpectedPin playback = {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, PinKind::Pcm, 2};
  const ExpectedPin capture = {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_AUDIO, PinKind::Pcm, 0};
  const ExpectedPin midiOut = {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, PinKind::Midi, 0};
  const ExpectedPin midiIn = {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_AUDIO, PinKind::Midi, 0};
  const ExpectedPin speaker = {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, PinKind::Bridge, 0};
  const ExpectedPin line = {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, PinKind::Bridge,
                            0};
  const ExpectedPin spdifJack = {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPDIF_INTERFACE,
                                 PinKind::Bridge, 0};
  const ExpectedNode dac = {&KSNODETYPE_DAC, nullptr, kNoProperty};
  const ExpectedNode adc = {&KSNODETYPE_ADC, nullptr, kNoProperty};
  const ExpectedNode sum = {&KSNODETYPE_SUM, nullptr, kNoProperty};
  const ExpectedNode spdif = {&KSNODETYPE_SPDIF_INTERFACE, nullptr, kNoProperty};
  const ExpectedNode mute = {&KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE, KSPROPERTY_AUDIO_MUTE};
  const ExpectedNode volume = {&KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL};
  // {from node, from pin, to node, to pin}; kNoNode is the filter.
  return {
      {"playback, no controls", Era::Any, u"PcmRenderer_01_02", true, {playback, speaker}, {dac},
       {{kNoNode, 0, 0, 1}, {0, 0, kNoNode, 1}}},
      {"playback, volume", Era::Any, u"PcmRenderer_02_02", true, {playback, speaker}, {dac, volume},
       {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, kNoNode, 1}}},
      {"playback, mute", Era::Any, u"PcmRenderer_03_02", true, {playback, speaker}, {dac, mute},
       {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, kNoNode, 1}}},
      {"playback, volume and mute", Era::Any, u"PcmRenderer_04_02", true, {playback, speaker}, {dac, mute, volume},
       {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, kNoNode, 1}}},
      {"capture, no controls", Era::Any, u"PcmSource_01_02", false, {line, capture}, {adc},
       {{kNoNode, 0, 0, 1}, {0, 0, kNoNode, 1}}},
      {"capture, volume and mute", Era::Any, u"PcmSource_02_02", false, {line, capture}, {adc, mute, volume},
       {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, kNoNode, 1}}},
      {"S/PDIF since Vista, volume only: no node for it", Era::Vista, u"SPDIFRenderer_01_02", true,
       {playback, spdifJack},
       {spdif, sum}, {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, kNoNode, 1}}},
      {"S/PDIF since Vista, volume and mute", Era::Vista, u"SPDIFRenderer_02_02", true, {playback, spdifJack},
       {spdif, sum, mute}, {{kNoNode, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, kNoNode, 1}}},
      {"S/PDIF before Vista, volume only", Era::Xp, u"SPDIFRenderer_01_02", true, {playback, spdifJack, playback},
       {dac, spdif, sum}, {{kNoNode, 0, 0, 1}, {0, 0, 2, 1}, {kNoNode, 2, 1, 1}, {1, 0, 2, 2}, {2, 0, kNoNode, 1}}},
      {"S/PDIF before Vista, volume and mute", Era::Xp, u"SPDIFRenderer_02_02", true, {playback, spdifJack, playback},
       {dac, spdif, sum, mute},
       {{kNoNode, 0, 0, 1}, {0, 0, 2, 1}, {kNoNode, 2, 1, 1}, {1, 0, 2, 2}, {2, 0, 3, 1}, {3, 0, kNoNode, 1}}},
      {"MIDI out", Era::Any, u"MidiRenderer_01_01", true, {midiOut, speaker}, {sum},
       {{kNoNode, 0, 0, 1}, {0, 0, kNoNode, 1}}},
      {"MIDI in", Era::Any, u"MidiSource_01_01", false, {line, midiIn}, {sum},
       {{kNoNode, 0, 0, 1}, {0, 0, kNoNode, 1}}},
  };
}

TEST_F(FilterTest, EachEndpointTypeHasItsPinsNodesAndConnections) {
  for (bool vista : {true, false}) {
    SCOPED_TRACE(vista ? "Windows 10" : "Windows XP");
    if (!vista) kstest::SetWindowsVersion(5, 1);
    LoadedDriver driver;
    driver.Lower.SetEndpoints(TopologyEndpoints());
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    {
      // The block ends the probe's lifetime before RemoveAndUnload runs.
      kstest::DescriptorProbe probe(driver.Bus.Pdo());
      for (const Topology& topology : TopologyCases()) {
        // A case of the other era is skipped: Xp cases on the first pass, Vista cases on the
        // second.
        if (topology.era == (vista ? Era::Xp : Era::Vista)) continue;
        SCOPED_TRACE(topology.what);
        // References starting with 'M' are the 1-channel MIDI filters; every other filter in
        // TopologyEndpoints has 2 channels. The count only reaches the mute member check.
        const ULONG channels = topology.reference[0] == u'M' ? 1 : 2;
        CheckDescriptor(probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, topology.reference)), topology, channels);
      }
    }
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    kstest::ResetWindowsVersion();
  }
}

// Data ranges and framing -----------------------------------------------------------------------------

void CheckAudioRange(const KSDATARANGE* range, const GUID& subFormat, const GUID& specifier, ULONG channels,
                     ULONG minimumBits, ULONG maximumBits, ULONG minimumRate, ULONG maximumRate) {
  // ASSERT, so the cast on the next line is only used on a range of KSDATARANGE_AUDIO size.
  ASSERT_EQ(range->FormatSize, sizeof(KSDATARANGE_AUDIO));
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  EXPECT_EQ(range->Flags, 0u);
  EXPECT_TRUE(range->MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
  EXPECT_TRUE(range->SubFormat == subFormat) << Text(range->SubFormat);
  EXPECT_TRUE(range->Specifier == specifier) << Text(range->Specifier);
  EXPECT_EQ(audio->MaximumChannels, channels);
  EXPECT_EQ(audio->MinimumBitsPerSample, minimumBits);
  EXPECT_EQ(audio->MaximumBitsPerSample, maximumBits);
  EXPECT_EQ(audio->MinimumSampleFrequency, minimumRate);
  EXPECT_EQ(audio->MaximumSampleFrequency, maximumRate);
}

// The PCM pins offer one range per reported rate up to 192 kHz, in the unit's order; a failed
// read, or a count beyond what the rate record holds, leaves them without ranges.
TEST_F(FilterTest, PcmPinsOfferTheUnitsRatesUpTo192kHz) {
  // Twelve rates, all at most 192 kHz. The cases below show that a reported count of twelve is
  // accepted and thirteen or more is not.
  const std::vector<ULONG> twelve = {8000,  11025, 16000, 22050, 32000,  44100,
                                     48000, 64000, 88200, 96000, 176400, 192000};
  struct Case {
    const char* what;
    std::vector<ULONG> rates;
    BOOLEAN result;
    // When set, the lower device reports this count in place of the size of rates.
    std::optional<ULONG> reportedCount;  // else the number of rates
    std::vector<ULONG> offered;
    bool ranged;  // false: no ranges and any number of instances
  };
  const Case cases[] = {
      {"above 192 kHz dropped", {44100, 48000, 96000, 192000, 352800}, TRUE, std::nullopt,
       {44100, 48000, 96000, 192000}, true},
      {"dense without the dropped middle", {44100, 2822400, 48000}, TRUE, std::nullopt, {44100, 48000}, true},
      {"twelve rates", twelve, TRUE, std::nullopt, twelve, true},
      {"the read fails", {44100, 48000}, FALSE, std::nullopt, {}, false},
      {"thirteen reported", twelve, TRUE, 13, {}, false},
      {"sixteen reported", twelve, TRUE, 16, {}, false},
      {"all ones reported", twelve, TRUE, 0xFFFFFFFF, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadedDriver driver;
    // The renderer's PCM pin is pin 0; the source's PCM pin is pin 1, after its line bridge.
    driver.Lower.SetEndpoints({MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 1, 0, u"Out"),
                               MakeEndpoint(EndpointTypePcmSource, 8, 1, 2, 0, u"In")});
    driver.Lower.SetSampleRates(c.rates, c.result, c.reportedCount);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    {
      kstest::DescriptorProbe probe(driver.Bus.Pdo());
      struct Filter {
        const char16_t* reference;
        ULONG pin;
        ULONG channels;
      };
      for (const Filter& filter : {Filter{u"PcmRenderer_01_02", 0, 2}, Filter{u"PcmSource_01_08", 1, 8}}) {
        SCOPED_TRACE(Narrow(filter.reference));
        const KSFILTER_DESCRIPTOR* descriptor = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, filter.reference));
        ASSERT_NE(descriptor, nullptr);
        const KSPIN_DESCRIPTOR_EX& pin = descriptor->PinDescriptors[filter.pin];
        // With ranges a PCM pin allows one instance; without ranges it allows any number.
        EXPECT_EQ(pin.InstancesPossible, c.ranged ? 1u : 0xFFFFFFFFu);
        ASSERT_EQ(pin.PinDescriptor.DataRangesCount, c.offered.size());
        for (size_t i = 0; i < c.offered.size(); ++i) {
          SCOPED_TRACE(testing::Message() << "range " << i);
          // Each range covers a single rate, minimum equal to maximum, at 24 to 32 bits and the
          // filter's channel count.
          CheckAudioRange(pin.PinDescriptor.DataRanges[i], KSDATAFORMAT_SUBTYPE_PCM,
                          KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, filter.channels, 24, 32, c.offered[i], c.offered[i]);
        }
      }
    }
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

// The S/PDIF pin offers PCM at the current rate since Vista (the unit's bounds are replaced by
// the rate), and AC-3 at 48 kHz always.
TEST_F(FilterTest, SpdifPinOffersPcmAtTheCurrentRateSinceVistaAndAc3Always) {
  struct Case {
    DWORD major, minor;
    ULONG rate;
    ULONG pin;
    bool pcm;
  };
  // Version 10 and 6.0 at two rates, where PCM is on pin 0 beside AC-3; 5.1, where pin 2 carries
  // AC-3 only.
  const Case cases[] = {{10, 0, 48000, 0, true}, {6, 0, 96000, 0, true}, {5, 1, 48000, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Windows " << c.major << "." << c.minor << " at " << c.rate);
    kstest::SetWindowsVersion(c.major, c.minor);
    LoadedDriver driver;
    driver.Lower.SetEndpoints({MakeEndpoint(EndpointTypeSPDIFRenderer, 2, 1, 1, kEndpointHasMute, u"SPDIF")});
    DeviceSettings settings = kstest::DefaultSettings();
    // Bounds that are set on purpose: since Vista the PCM ranges must show SampleRate instead of
    // these bounds.
    settings.RateBoundLow = 32000;
    settings.RateBoundHigh = 192000;
    settings.SampleRate = c.rate;
    driver.Lower.SetSettings(settings);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    {
      kstest::DescriptorProbe probe(driver.Bus.Pdo());
      const KSFILTER_DESCRIPTOR* descriptor = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"SPDIFRenderer_01_02"));
      ASSERT_NE(descriptor, nullptr);
      ASSERT_GT(descriptor->PinDescriptorsCount, c.pin);
      const KSPIN_DESCRIPTOR_EX& pin = descriptor->PinDescriptors[c.pin];
      EXPECT_EQ(pin.InstancesPossible, 1u);
      // With PCM there are four ranges, PCM and AC-3 each with a WAVEFORMATEX and a DSOUND
      // specifier; without it there are the two AC-3 ranges.
      ASSERT_EQ(pin.PinDescriptor.DataRangesCount, c.pcm ? 4u : 2u);
      const PKSDATARANGE* ranges = pin.PinDescriptor.DataRanges;
      if (c.pcm) {
        CheckAudioRange(ranges[0], KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32, c.rate,
                        c.rate);
        CheckAudioRange(ranges[1], KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 32, c.rate, c.rate);
        // Skipping the two PCM ranges lets the AC-3 checks use the same indices in both layouts.
        ranges += 2;
      }
      // AC-3 is always 2 channels at exactly 16 bits and 48 kHz, whatever SampleRate is.
      CheckAudioRange(ranges[0], KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2,
                      16, 16, 48000, 48000);
      CheckAudioRange(ranges[1], KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 16,
                      48000, 48000);
      if (!c.pcm) {
        // Before Vista, PCM goes through a pin of its own: 2 channels at the unit's rates.
        const KSPIN_DESCRIPTOR_EX& pcm = descriptor->PinDescriptors[0];
        // The settings leave the rates alone, so pin 0 offers the lower device's default rates at
        // 24 to 32 bits, not the 16 to 32 of the S/PDIF pin's PCM.
        const std::vector<ULONG> rates = kstest::DefaultSampleRates();
        ASSERT_EQ(pcm.PinDescriptor.DataRangesCount, rates.size());
        for (size_t i = 0; i < rates.size(); ++i)
          CheckAudioRange(pcm.PinDescriptor.DataRanges[i], KSDATAFORMAT_SUBTYPE_PCM,
                          KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 32, rates[i], rates[i]);
      }
    }
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
    kstest::ResetWindowsVersion();
  }
}

// PCM frames hold the unit's buffer of 32-bit samples; a buffer length of 0 or beyond reason
// gets one default length instead, never an empty or overflowing frame. S/PDIF and MIDI frames
// have fixed sizes.
TEST_F(FilterTest, StreamingPinFramingFollowsTheBufferLengthWithinReason) {
  struct Case {
    ULONG bufferFrames;
    ULONG expected;  // frames per buffer; 0: the default
  };
  // 0x40000000 frames times 2 channels times 4 bytes is 2^33, which wraps to 0 in 32 bits.
  // 0xFFFFFFFF times 8 wraps to 0xFFFFFFF8. Both cases must get the default, like 0.
  const Case cases[] = {{256, 256}, {1024, 1024}, {0, 0}, {0x40000000u, 0}, {0xFFFFFFFFu, 0}};
  // The first default case records the size; later default cases must give the same one.
  ULONG defaultBytes = 0;  // the default frame size of the 2-channel pin, the same for each case
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bufferFrames << " frames");
    LoadedDriver driver;
    driver.Lower.SetEndpoints({MakeEndpoint(EndpointTypePcmRenderer, 2, 1, 1, 0, u"Out"),
                               MakeEndpoint(EndpointTypePcmSource, 8, 1, 2, 0, u"In"),
                               MakeEndpoint(EndpointTypeSPDIFRenderer, 2, 1, 3, 0, u"SPDIF"),
                               MakeEndpoint(EndpointTypeMidiRenderer, 1, 1, 4, 0, u"Midi")});
    DeviceSettings settings = kstest::DefaultSettings();
    settings.BufferFrames = c.bufferFrames;
    driver.Lower.SetSettings(settings);
    ASSERT_EQ(driver.Load(TAVORNKS_MODULE), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    {
      kstest::DescriptorProbe probe(driver.Bus.Pdo());
      const KSFILTER_DESCRIPTOR* out = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"PcmRenderer_01_02"));
      const KSFILTER_DESCRIPTOR* in = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"PcmSource_01_08"));
      const KSFILTER_DESCRIPTOR* spdif = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"SPDIFRenderer_01_02"));
      const KSFILTER_DESCRIPTOR* midi = probe.DescriptorOf(EnabledLink(KSCATEGORY_AUDIO, u"MidiRenderer_01_01"));
      ASSERT_TRUE(out != nullptr && in != nullptr && spdif != nullptr && midi != nullptr);
      const KSALLOCATOR_FRAMING_EX* outFraming = out->PinDescriptors[0].AllocatorFraming;
      const KSALLOCATOR_FRAMING_EX* inFraming = in->PinDescriptors[1].AllocatorFraming;
      ASSERT_TRUE(outFraming != nullptr && inFraming != nullptr);
      // Read before CheckFraming checks the item count; outFraming is already known to be
      // non-null.
      const ULONG outBytes = outFraming->FramingItem[0].FramingRange.Range.MinFrameSize;
      if (c.expected != 0) {
        // For example, 256 frames gives 256 * 2 * 4 = 2048 bytes on the stereo pin and 256 * 8 * 4
        // = 8192 on the 8-channel pin.
        CheckFraming(outFraming, c.expected * 2 * 4, c.expected * 2 * 4);
        CheckFraming(inFraming, c.expected * 8 * 4, c.expected * 8 * 4);
      } else {
        // A default that a lower driver could have given: whole frames of the pin's channels,
        // at most 8192 of them, the same for the 8-channel pin.
        EXPECT_GT(outBytes, 0u);
        EXPECT_EQ(outBytes % (2 * 4), 0u);
        EXPECT_LE(outBytes, 8192u * 2 * 4);
        if (defaultBytes == 0) defaultBytes = outBytes;
        EXPECT_EQ(outBytes, defaultBytes);
        CheckFraming(outFraming, outBytes, outBytes);
        // The same number of frames with four times the channels, so four times the bytes.
        CheckFraming(inFraming, outBytes * 4, outBytes * 4);
      }
      // These sizes do not follow the buffer length: S/PDIF frames are always 6144 bytes and MIDI
      // frames run from 32 to 64 bytes.
      CheckFraming(spdif->PinDescriptors[0].AllocatorFraming, 6144, 6144);
      CheckFraming(midi->PinDescriptors[0].AllocatorFraming, 32, 64);
    }
    // The block has closed the probe, and RemoveAndUnload must still return 0 for every buffer
    // length.
    EXPECT_EQ(driver.RemoveAndUnload(), 0u);
  }
}

}  // namespace
