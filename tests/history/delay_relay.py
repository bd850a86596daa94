"""A TCP relay on loopback that holds every piece DELAY_MS milliseconds each way: a link
with round trips of twice that, where the kernel has no netem.

    python3 tests/history/delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS
"""
import asyncio
import sys
import time

listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000


async def pipe(reader, writer):
    queue = asyncio.Queue()

    async def forward():
        while True:
            t, data = await queue.get()
            wait = t + delay - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()
    task = asyncio.create_task(forward())
    while True:
        data = await reader.read(1 << 16)
        queue.put_nowait((time.monotonic(), data))
        if not data:
            break
    await task


async def handle(client_r, client_w):
    server_r, server_w = await asyncio.open_connection("127.0.0.1", target)
    await asyncio.gather(pipe(client_r, server_w), pipe(server_r, client_w), return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()

asyncio.run(main())
