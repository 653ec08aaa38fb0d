/* The floor of tarn-wick's design, as small as it can be, for gateway_e2e_bench to run beside
 * it: a blocking read of each request on the line, a new thread with default settings that makes
 * a new libmodbus connection, reads and closes, a join, the answer written and drained. It serves
 * 0x03 reads only and nothing else of tarn-wick's: no configuration, no logging, no supervision.
 * With "kept", the floor of a gateway that keeps its connection: one libmodbus connection for the
 * whole run, each request read on it by the line's own thread, no thread made, no drain.
 *   reference_gateway LINE DEVICE_PORT [kept]     (the device is 127.0.0.1:DEVICE_PORT) */

#include <fcntl.h>
#include <modbus/modbus.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { request_size = 8, max_quantity = 125 };

struct exchange {
    int device_port;
    uint16_t address, quantity;
    uint16_t values[max_quantity];
    int ok;
};

static uint16_t crc16(const uint8_t* bytes, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

static modbus_t* device_connection(int device_port) {
    modbus_t* tcp = modbus_new_tcp("127.0.0.1", device_port);
    modbus_set_slave(tcp, 255);
    return tcp;
}

static int read_on(modbus_t* tcp, struct exchange* x) {
    return modbus_read_registers(tcp, x->address, x->quantity, x->values) == x->quantity;
}

static void* forward(void* argument) {
    struct exchange* x = argument;
    modbus_t* tcp = device_connection(x->device_port);
    x->ok = modbus_connect(tcp) == 0 && read_on(tcp, x);
    modbus_close(tcp);
    modbus_free(tcp);
    return NULL;
}

static int read_exact(int fd, uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

static int write_all(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n <= 0) return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

static size_t answer(const uint8_t* request, const struct exchange* x, uint8_t* response) {
    size_t size = 0;
    response[size++] = request[0];
    if (x->ok) {
        response[size++] = 0x03;
        response[size++] = (uint8_t)(2 * x->quantity);
        for (int i = 0; i < x->quantity; ++i) {
            response[size++] = (uint8_t)(x->values[i] >> 8);
            response[size++] = (uint8_t)x->values[i];
        }
    } else {
        response[size++] = 0x83;
        response[size++] = 0x02;
    }
    const uint16_t crc = crc16(response, size);
    response[size++] = (uint8_t)crc;
    response[size++] = (uint8_t)(crc >> 8);
    return size;
}

int main(int argc, char** argv) {
    const int kept = argc == 4 && strcmp(argv[3], "kept") == 0;
    if (argc != 3 && !kept) {
        fprintf(stderr, "usage: reference_gateway LINE DEVICE_PORT [kept]\n");
        return 2;
    }
    const int line = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios settings;
    if (line < 0 || tcgetattr(line, &settings) != 0) {
        perror(argv[1]);
        return 1;
    }
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    tcsetattr(line, TCSANOW, &settings);
    modbus_t* const kept_tcp = kept ? device_connection(atoi(argv[2])) : NULL;
    if (kept_tcp != NULL && modbus_connect(kept_tcp) != 0) {
        perror("connect");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    uint8_t request[request_size];
    uint8_t response[5 + 2 * max_quantity];
    while (read_exact(line, request, request_size) == 0) {
        const uint16_t quantity = (uint16_t)(request[4] << 8 | request[5]);
        if (request[1] != 0x03 || quantity == 0 || quantity > max_quantity ||
            crc16(request, 6) != (request[6] | request[7] << 8))
            continue;
        struct exchange x = {.device_port = atoi(argv[2]),
                             .address = (uint16_t)(request[2] << 8 | request[3]),
                             .quantity = quantity};
        if (kept_tcp != NULL) {
            x.ok = read_on(kept_tcp, &x);
            if (write_all(line, response, answer(request, &x, response)) != 0) return 1;
            continue;
        }
        pthread_t worker;
        if (pthread_create(&worker, NULL, forward, &x) != 0) return 1;
        pthread_join(worker, NULL);
        if (write_all(line, response, answer(request, &x, response)) != 0) return 1;
        tcdrain(line);
    }
    return 0;
}
