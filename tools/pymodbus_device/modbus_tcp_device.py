#!/usr/bin/python3
"""A Modbus TCP device for the tests, served by pymodbus: coils, discrete inputs, holding and input
registers (read, written, mask-written, read/written at once) and device identification, for
every unit identifier. It listens on a free loopback port and prints "ready PORT" once it
accepts connections. Any other function code it refuses with exception 0x01, as pymodbus does.

Data, address N from 0: coil N is on when N % 3 == 0, discrete input N when N % 2 == 1; holding
register N holds 0x1000 + N, input register N holds 0x2000 + N."""

import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import ModbusTcpServer

SIZE = 200


def context():
    device = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [n % 3 == 0 for n in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [n % 2 == 1 for n in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [0x1000 + n for n in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [0x2000 + n for n in range(SIZE)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=device, single=True)


def identity():
    found = ModbusDeviceIdentification()
    found.VendorName = "tarn-wick tests"
    found.ProductCode = "TW"
    found.MajorMinorRevision = "1.0"
    return found


async def serve():
    server = ModbusTcpServer(context(), identity=identity(), address=("127.0.0.1", 0))
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"ready {port}", flush=True)
    await serving


if __name__ == "__main__":
    sys.exit(asyncio.run(serve()))
