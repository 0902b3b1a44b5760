"""The same requests in plain asyncio: the preparing step inline, the tool via
asyncio.to_thread on a default executor of POOL_THREADS threads."""

import asyncio
import concurrent.futures
import json

import workload


async def one(request_id: int) -> str:
    message = workload.prepare(request_id)
    args = json.loads(message["tool_calls"][0]["arguments"])
    return await asyncio.to_thread(workload.lookup, args)


async def all_requests(n: int) -> list:
    loop = asyncio.get_running_loop()
    loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(workload.POOL_THREADS))
    return await asyncio.gather(*(one(i) for i in range(n)))


def run(n: int) -> list:
    return asyncio.run(all_requests(n))
