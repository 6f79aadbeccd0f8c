// EnttecDMXUSB: one Enttec USB DMX512 interface on one device node. A DMX USB
// PRO is spoken to in widget messages; for an OPEN DMX USB the host makes the
// DMX512 signal itself (break, mark-after-break, slots at 250000 baud).
// Construction opens the node and detects the interface; ask IsAvailable.
#ifndef ENTTECDMXUSB_ENTTECDMXUSB_H
#define ENTTECDMXUSB_ENTTECDMXUSB_H

#include <cstdint>
#include <string>

#include "rs232.h"

enum _EnttecInterfaces : int32_t { OPEN_DMX_USB = 0, DMX_USB_PRO = 1 };

// Indexed by _EnttecInterfaces.
static const char nomInterfaces[2][20] = {"Enttec OPEN DMX USB", "Enttec DMX USB PRO"};

// Widget message: PKT_SOM, label, payload length (low byte first), payload,
// PKT_EOM.
static const int PKT_SOM = 0x7E;
static const int PKT_EOM = 0xE7;
static const int PKT_GETCFG = 3;
static const int PKT_SETCFG = 4;
static const int PKT_DMXIN = 5;
static const int PKT_DMXOUT = 6;
static const int PKT_DMX_RDM = 7;
#define PKT_RDM_DISCOVERY 11
// The widget's "RDM controller receive timeout": a request it sent heard no answer.
#define PKT_RDM_TIMEOUT 12
static const int PKT_DMXIN_MODE = 8;
static const int PKT_DMXIN_UPDATE = 9;
static const int PKT_GETSERIAL = 10;
static const int USER_DATA_SIZE = 508;
// Limit in milliseconds for each read of a reply's bytes after its start byte.
static const int D_TIMEOUT = 100;
// Limit in milliseconds for one call of recieve: a call that has not taken a
// message by then gives 0.
static const int D_RECV_TIMEOUT = 1000;

// Ranges of the widget parameters (label 4): break and mark-after-break in
// 10.67 us counts, output rate in frames per second (0: as fast as it can).
static const int WIDGET_BREAK_MIN = 9;
static const int WIDGET_BREAK_MAX = 127;
static const int WIDGET_MAB_MIN = 1;
static const int WIDGET_MAB_MAX = 127;
static const int WIDGET_RATE_MIN = 0;
static const int WIDGET_RATE_MAX = 40;

class EnttecDMXUSB {
public:
    // Opens `device` and sets the line up for `kind`; a DMX USB PRO is then
    // detected by asking for its configuration (at most about a second per
    // exchange). A kind other than the two enumerators opens nothing.
    EnttecDMXUSB(_EnttecInterfaces kind, std::string device);
    ~EnttecDMXUSB();
    EnttecDMXUSB(const EnttecDMXUSB&) = delete;
    EnttecDMXUSB& operator=(const EnttecDMXUSB&) = delete;

    bool IsAvailable() { return available; }
    // "Enttec DMX USB PRO" or "Enttec OPEN DMX USB", detected or not; empty
    // for any other kind.
    std::string GetNomInterface()
    {
        if (typeInterface != OPEN_DMX_USB && typeInterface != DMX_USB_PRO)
            return std::string();
        return std::string(nomInterfaces[typeInterface]);
    }

    // Output universe. Channel n is dmxOut[n], 1 to 512; 1 accepted, 0 refused
    // (nothing changed, nothing sent).
    int SetCanalDMX(int channel, uint8_t level);
    // Sends start + count bytes from then on (1 <= start <= 512, count >= 1,
    // count <= 512 - start).
    int SetNbCanauxDMX(int start, int count);
    // Clears channels first to end - 1 (both 1 to 512).
    int ResetCanauxDMX(int first, int end);
    // Copies count levels to channels start.., sets the count to start + count
    // and sends. Same bounds as SetNbCanauxDMX; levels not null.
    int SendDatasDMX(const uint8_t* levels, int start, int count);

    // The report of a DMX USB PRO after asking it again for its configuration
    // and serial number: four or five lines; empty for an OPEN DMX USB or when
    // no configuration is held.
    std::string GetConfiguration();
    // Prints the configuration held, with a frame-rate check.
    void DisplayConfig();

    // Input universe and what the last received DMX message left.
    const uint8_t* GetDMXIn() const { return dmxIn; }
    bool IsDMXInChanged() const { return dmxInChanged; }
    int GetDMXInLength() const { return dmxInLength; }
    int GetDMXInStatus() const { return dmxInStatus; }

    // What the last replies and settings left.
    uint8_t GetFirmwareMSB() const { return firmwareMSB; }
    uint8_t GetFirmwareLSB() const { return firmwareLSB; }
    uint8_t GetBreakTime() const { return breakTime; }
    uint8_t GetMabTime() const { return mabTime; }
    uint8_t GetFrameRate() const { return frameRate; }
    const std::string& GetSerialNumber() const { return serialNumber; }
    const std::string& GetPortName() const { return portName; }
    bool IsPortOpen() const { return portOpen; }
    bool HasConfig() const { return hasConfig; }
    const uint8_t* GetDMXOut() const { return dmxOut; }
    int GetNbCanauxDMX() const { return nbCanauxDMX; }

    // Widget exchange. A caller sends one request, pauses with sleep(100) and
    // calls recieve once.
    // Writes one widget message (DMX USB PRO) or one raw DMX frame (OPEN DMX
    // USB). 1 written, 0 refused: port neither open nor available, length
    // outside 0 to 32767, or no data for a length above 0.
    int sendPacket(int label, const char* data, int length);
    void SendDMX();
    void widgetRequestConfig();
    void widgetRequestSerial();
    void widgetRecieveOnChangeMode();
    void widgetRecieveAllMode();
    // Sends label 4 (SendWidgetParameters): 7E 04 05 00 00 00 BB MM RR E7.
    // breakCount 9..127, mabCount 1..127, rate 0..40 (0: as fast as the
    // widget can). 1 sent; 0 refused (out of range, OPEN DMX USB, or not
    // available): nothing sent.
    int SetWidgetParameters(int breakCount, int mabCount, int rate);
    // Takes one message of a handled kind (labels 3, 10, 5, 9) and returns 1;
    // 0 when refused, when a DMX payload read timed out, at end of file or a
    // read error, or when none came within D_RECV_TIMEOUT.
    int recieve();
    void processUpdatePacket();
    void sleep(int micros);

    static void hexToStr(int value, int digits, char* out);
    static void intToStr(int value, char* out);
    static int makeword16(unsigned char lsb, unsigned char msb);
    static bool isbiton(int value, unsigned char bit);

private:
    int openPort(std::string device);
    bool openNode(const std::string& device, int32_t flags);
    void closePort();
    void writeBytes(const char* src, int count);
    int readBytes(char* dest, int count, int64_t deadlineMs);
    int readReplyByte(uint8_t* byte, int64_t deadlineMs);
    int readPayload(int length, int64_t deadlineMs);
    int takeDMXIn(int64_t callEnd);
    int takeDMXInUpdate(int64_t callEnd);

    _EnttecInterfaces typeInterface;
    bool available;
    uint8_t firmwareMSB;
    uint8_t firmwareLSB;
    std::string serialNumber;
    std::string portName;
    bool portOpen;
    bool hasConfig;
    uint8_t breakTime;
    uint8_t mabTime;
    uint8_t frameRate;
    char rxBuffer[4096];
    CRS232 serial;
    uint8_t dmxOut[513];
    int nbCanauxDMX;
    bool dmxInChanged;
    uint8_t dmxIn[513];
    int dmxInLength;
    int dmxInStatus;
};

#endif
