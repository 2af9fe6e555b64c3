// The platform calls one Media Foundation capture start/stop makes, without
// the module: a cycle runs on a new thread in the multithreaded apartment
// and does the steps its letters name, every object released at its end.
// Prints the process's working set and private bytes every `every` cycles.
// Under Wine it tells growth of Wine's own from growth of ours.
//   mf_cycles.exe <steps> <cycles> <every> [pictures=3]
// steps, in the order they run:
//   m  MFStartup (lite) ... MFShutdown around the rest
//   d  a D3D11 device on the default adapter, its context, DuplicateOutput
//      of its first output tried
//   g  the screen's DC, a memory DC and a 640 x 360 DIB section, 3 BitBlts
//   v  the Video Processor MFT, RGB32 640 x 360 in, NV12 out, 3 pictures
//   e  the first H.264 encoder MFTEnumEx lists, activated, NV12 640 x 360
//      in, 3 pictures, drained, ShutdownObject
//   k  the main thread keeps the multithreaded apartment the whole run, so
//      that COM does not unload the transforms' DLLs after each cycle
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr UINT32 kWidth = 640, kHeight = 360, kFps = 30;
int pictures = 3; // given to each transform per cycle
// Not in mingw-w64's headers.
const CLSID kClsidVideoProcessorMft = {
    0x88753b26, 0x5b24, 0x49bd, {0xb2, 0xe7, 0x0c, 0x44, 0x5c, 0x78, 0xc9, 0x82}};

template <typename T> void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

IMFMediaType* videoType(const GUID& subtype) {
  IMFMediaType* type = nullptr;
  if (FAILED(MFCreateMediaType(&type))) return nullptr;
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  MFSetAttributeSize(type, MF_MT_FRAME_SIZE, kWidth, kHeight);
  MFSetAttributeRatio(type, MF_MT_FRAME_RATE, kFps, 1);
  MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  return type;
}

IMFSample* memorySample(DWORD bytes, LONGLONG time) {
  IMFSample* sample = nullptr;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(MFCreateSample(&sample))) return nullptr;
  if (SUCCEEDED(MFCreateMemoryBuffer(bytes, &buffer))) {
    buffer->SetCurrentLength(bytes);
    sample->AddBuffer(buffer);
    buffer->Release();
  }
  sample->SetSampleTime(time);
  sample->SetSampleDuration(10000000 / kFps);
  return sample;
}

// Every output the transform has now, into samples of our own where it
// does not provide them.
int drain(IMFTransform* transform) {
  int outputs = 0;
  for (;;) {
    MFT_OUTPUT_STREAM_INFO info{};
    transform->GetOutputStreamInfo(0, &info);
    bool provides = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                     MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    MFT_OUTPUT_DATA_BUFFER output{};
    if (!provides) output.pSample = memorySample(info.cbSize > 0 ? info.cbSize : 1 << 20, 0);
    DWORD status = 0;
    HRESULT hr = transform->ProcessOutput(0, 1, &output, &status);
    release(output.pSample);
    release(output.pEvents);
    if (FAILED(hr)) return outputs;
    ++outputs;
  }
}

void devices() {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                               &device, nullptr, &context)))
    return;
  IDXGIDevice* dxgi = nullptr;
  IDXGIAdapter* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  IDXGIOutput1* output1 = nullptr;
  IDXGIOutputDuplication* duplication = nullptr;
  if (SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))) &&
      SUCCEEDED(dxgi->GetAdapter(&adapter)) && SUCCEEDED(adapter->EnumOutputs(0, &output)) &&
      SUCCEEDED(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1))))
    output1->DuplicateOutput(device, &duplication);
  release(duplication);
  release(output1);
  release(output);
  release(adapter);
  release(dxgi);
  release(context);
  release(device);
}

void gdi() {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = -static_cast<LONG>(kHeight);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ replaced = SelectObject(memory, dib);
  for (int i = 0; i < pictures; ++i)
    BitBlt(memory, 0, 0, kWidth, kHeight, screen, 0, 0, SRCCOPY);
  GdiFlush();
  SelectObject(memory, replaced);
  DeleteDC(memory);
  DeleteObject(dib);
  ReleaseDC(nullptr, screen);
}

void videoProcessor() {
  IMFTransform* processor = nullptr;
  if (FAILED(CoCreateInstance(kClsidVideoProcessorMft, nullptr, CLSCTX_INPROC_SERVER,
                              __uuidof(IMFTransform), reinterpret_cast<void**>(&processor))))
    return;
  IMFMediaType* in = videoType(MFVideoFormat_RGB32);
  IMFMediaType* out = videoType(MFVideoFormat_NV12);
  in->SetUINT32(MF_MT_DEFAULT_STRIDE, kWidth * 4);
  if (SUCCEEDED(processor->SetInputType(0, in, 0)) &&
      SUCCEEDED(processor->SetOutputType(0, out, 0))) {
    processor->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    for (int i = 0; i < pictures; ++i) {
      IMFSample* picture = memorySample(kWidth * kHeight * 4, i * 10000000LL / kFps);
      processor->ProcessInput(0, picture, 0);
      release(picture);
      drain(processor);
    }
    processor->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }
  release(in);
  release(out);
  release(processor);
}

void encoder() {
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER,
                       MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                       &input, &output, &activates, &count)))
    return;
  IMFTransform* transform = nullptr;
  if (count > 0 && SUCCEEDED(activates[0]->ActivateObject(__uuidof(IMFTransform),
                                                          reinterpret_cast<void**>(&transform)))) {
    IMFMediaType* out = videoType(MFVideoFormat_H264);
    IMFMediaType* in = videoType(MFVideoFormat_NV12);
    out->SetUINT32(MF_MT_AVG_BITRATE, 3000000);
    HRESULT typed = transform->SetOutputType(0, out, 0);
    if (SUCCEEDED(typed)) typed = transform->SetInputType(0, in, 0);
    static bool typesTold = false;
    if (!typesTold)
      std::fprintf(stderr, "encoder types: 0x%08lx\n", static_cast<unsigned long>(typed));
    typesTold = true;
    if (SUCCEEDED(typed)) {
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
      for (int i = 0; i < pictures; ++i) {
        IMFSample* picture = memorySample(kWidth * kHeight * 3 / 2, i * 10000000LL / kFps);
        transform->ProcessInput(0, picture, 0);
        release(picture);
        drain(transform);
      }
      transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
      drain(transform);
      transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }
    release(in);
    release(out);
    release(transform);
    activates[0]->ShutdownObject();
  }
  for (UINT32 i = 0; i < count; ++i)
    activates[i]->Release();
  CoTaskMemFree(activates);
}

void cycle(const char* steps) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool media =
      std::strchr(steps, 'm') != nullptr && SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
  if (std::strchr(steps, 'd')) devices();
  if (std::strchr(steps, 'g')) gdi();
  if (std::strchr(steps, 'v')) videoProcessor();
  if (std::strchr(steps, 'e')) encoder();
  if (media) MFShutdown();
  if (SUCCEEDED(com)) CoUninitialize();
}

// Whether an in-process COM server still holds objects (DllCanUnloadNow
// answers S_FALSE); -1 when it is not loaded.
int serverHoldsObjects(const wchar_t* dll) {
  HMODULE module = GetModuleHandleW(dll);
  if (module == nullptr) return -1;
  using CanUnload = HRESULT(WINAPI*)();
  auto canUnload = reinterpret_cast<CanUnload>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return canUnload != nullptr && canUnload() == S_FALSE ? 1 : 0;
}

void printMemory(int done) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  std::printf("%d %llu %llu test-encoder-objects-alive=%d\n", done,
              static_cast<unsigned long long>(counters.WorkingSetSize / 1024),
              static_cast<unsigned long long>(counters.PrivateUsage / 1024),
              serverHoldsObjects(L"test_h264_mft.dll"));
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "mf_cycles.exe <steps: m d g v e> <cycles> <every>\n");
    return 2;
  }
  const char* steps = argv[1];
  int cycles = std::atoi(argv[2]);
  int every = std::atoi(argv[3]);
  if (argc > 4) pictures = std::atoi(argv[4]);
  if (std::strchr(steps, 'k')) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::printf("cycle workingSetKiB privateKiB (steps %s)\n", steps);
  printMemory(0);
  for (int done = 1; done <= cycles; ++done) {
    std::thread worker(cycle, steps);
    worker.join();
    if (done % every == 0) printMemory(done);
  }
  return 0;
}
