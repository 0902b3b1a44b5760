"""A tiny A2A agent on the official SDK's JSON-RPC server, for the client tests.

Run as `python agent_server.py PORT`. The agent looks at the text it receives:
  "ask ..."   -> the task pauses in input-required (a task that can still be cancelled)
  "slow ..."  -> waits a second, then completes like the echo case
  "reply ..." -> answers with a bare message instead of a task
  anything    -> completes the task with the answer "echo: <text>"
"""

import asyncio
import sys

import uvicorn
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from a2a.utils import new_agent_text_message, new_task


class TinyAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        text = context.get_user_input()
        if text.startswith("reply"):
            await event_queue.enqueue_event(
                new_agent_text_message("echo: " + text, context.context_id, context.task_id)
            )
            return
        task = context.current_task
        if task is None:
            task = new_task(context.message)
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        if text.startswith("ask"):
            await updater.requires_input(
                updater.new_agent_message([_text_part("what next?")]), final=True
            )
            return
        if text.startswith("slow"):
            await asyncio.sleep(1.0)
        await updater.complete(updater.new_agent_message([_text_part("echo: " + text)]))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.cancel()


def _text_part(text):
    from a2a.types import Part, TextPart

    return Part(root=TextPart(text=text))


def main() -> None:
    port = int(sys.argv[1])
    card = AgentCard(
        name="Tiny Agent",
        description="Echoes what it is told.",
        url=f"http://127.0.0.1:{port}/",
        version="1.2.3",
        default_input_modes=["text/plain"],
        default_output_modes=["text/plain"],
        capabilities=AgentCapabilities(streaming=False),
        skills=[
            AgentSkill(id="echo", name="Echo", description="Echoes text", tags=["echo"]),
            AgentSkill(id="ask", name="Ask", description="Asks back", tags=["ask"]),
        ],
    )
    handler = DefaultRequestHandler(agent_executor=TinyAgent(), task_store=InMemoryTaskStore())
    app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning")


if __name__ == "__main__":
    main()
