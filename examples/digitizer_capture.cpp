// A digitizer session as an experiment script runs it: status, one raw and one
// averaged capture, a figure of the averaged trace saved as PNG.
//   digitizer_capture <host key> [figure.png]
// The board comes from the configuration (SELKA_CONFIG or ./selka.json).
#include <iostream>
#include <string>

#include "digitizerdriver.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: digitizer_capture <host key> [figure.png]\n";
        return 2;
    }
    try {
        selka::DigitizerDriver adc(argv[1]);
        const auto reply = adc.handle->readback();
        if (!reply) {
            std::cerr << "digitizer_capture: no status reply within 1 s; is the board on, and are its address "
                         "and the host interface in the configuration right?\n";
            return 1;
        }
        std::cout << "status: " << selka::adc::ADCRegbank::parseReadBack(*reply).dump() << "\n";
        const selka::Array raw = adc.handle->raw_mode(100, 1000);  // 100 ns after the trigger, 1 µs wide
        std::cout << "raw capture: " << raw.shape()[0] << " inputs x " << raw.shape()[1] << " samples\n";
        const selka::Array avg = adc.handle->avg_mode(0, 200, 2000, 200);  // 200 triggers averaged, 2 µs
        std::cout << "averaged trace: " << avg.size() << " samples\n";
        adc.avg_mode_draw(avg);
        adc.avg_mode_savefigure(argc > 2 ? argv[2] : "averaged.png");
        adc.close();
    } catch (const std::exception& e) {
        std::cerr << "digitizer_capture: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
