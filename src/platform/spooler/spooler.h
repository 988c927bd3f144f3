#pragma once
// The printer spooler layer: the few calls label printing makes of a print system (list the
// printers, open one, set 2 x 1 inch paper, create a device context, print one page). The label
// algorithms are written once against it; the backend here is CUPS + cairo.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

// The platform's name as the user-facing texts say it ("Selected printer is not installed on Linux.").
inline constexpr const char* kPlatformName = "Linux";

enum class DeviceCap { physical_width, physical_height, log_pixels_x, log_pixels_y, horz_res, vert_res };

// The fields of a bottom-up/top-down device-independent bitmap header that the drawing uses.
struct DibHeader {
  int32_t width = 0;
  int32_t height = 0;  // negative: rows stored top row first
  uint16_t planes = 1;
  uint16_t bit_count = 24;
  uint32_t compression = 0;  // 0: uncompressed RGB
  uint32_t size_image = 0;
  // The same image as a JPEG file, when the bitmap is exactly its decoding; a backend may embed
  // it as it is instead of the pixels.
  const uint8_t* jpeg = nullptr;
  size_t jpeg_size = 0;
};

// A device context on one printer, set to the label paper. Destroying it releases everything;
// a document that was started and neither ended nor aborted is cancelled.
class PrinterDc {
 public:
  virtual ~PrinterDc() = default;
  // The value in device pixels (or dots per inch); 0 when unknown.
  virtual int caps(DeviceCap cap) = 0;
  // Starts the print job: its id (> 0). Failures carry the system's text, e.g.
  // "... (IPP status 0x0506)".
  virtual Result<int> start_doc(const std::string& doc_name) = 0;
  virtual Result<void> start_page() = 0;
  // Draws `bits` (24-bit BGR rows of `header`) from the source rectangle into the destination
  // rectangle of the printable area, whose top-left corner is the origin.
  virtual Result<void> stretch_dib(int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                                   const uint8_t* bits, const DibHeader& header) = 0;
  virtual Result<void> end_page() = 0;
  // Hands the document to the spooler.
  virtual Result<void> end_doc() = 0;
  virtual Result<void> abort_doc() = 0;
};

// An open printer; closing it is destroying it.
class PrinterHandle {
 public:
  virtual ~PrinterHandle() = default;
};

enum class PaperResult {
  ok,
  no_valid_settings,  // the driver offers no paper information at all
  read_failed,        // the driver's settings could not be read
  rejected,           // the driver refused the 2 x 1 inch paper and offers no size of its own
};

// What the print system says about a job.
enum class JobState { queued, printing, offline, completed, other, not_found };

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The local printers and the user's printer connections, in the spooler's order.
  virtual Result<std::vector<std::string>> enum_printers() = 0;
  // Error: the system text ({e}).
  virtual Result<std::unique_ptr<PrinterHandle>> open_printer(const std::string& name) = 0;
  // Asks the driver for 2 x 1 inch paper (portrait). Without such paper the driver keeps its own
  // default size, which the device context then reports.
  virtual PaperResult set_label_paper(PrinterHandle& printer) = 0;
  // Error: the system text ({e}).
  virtual Result<std::unique_ptr<PrinterDc>> create_dc(PrinterHandle& printer) = 0;
  // The state of job `job_id` on `printer`; not_found when the job or printer is unknown or the
  // spooler cannot be asked.
  virtual JobState job_state(const std::string& printer, int job_id) = 0;

  // Bracket one print on the calling thread: the calls in between may share what a backend
  // keeps for them (CUPS: one connection to the scheduler, and the configuration times that
  // discovery read, which decide whether a printer's kept paper settings still hold).
  virtual void begin_print() {}
  virtual void end_print() {}
};

// The program's spooler (CUPS). Label printing takes a Spooler& so tests hand in their own.
Spooler& spooler();
// Shorter bounds on every wait for the scheduler (connect, and each read or write).
void set_cups_timeouts_for_testing(int connect_ms, double io_seconds);

}  // namespace tovik::platform
