"""A JavaScript program that builds a graph, runs it, asks a human, and finishes with the answer.

Run: .venv/bin/python examples/javascript_program.py
"""

import vantorel as vt


class Draft:
    """Writes a draft reply for the ticket in the "ticket" channel."""

    def __init__(self, name):
        self.name = name

    def run(self, input):
        return vt.ChannelWrite("draft", f"Dear customer, about '{input.state.get('ticket')}': ...")

    def get_name(self):
        return self.name


vt.NodeFactory.register_type("draft", lambda name, config, ctx: Draft(name))
registry = vt.ProgramRegistryBuilder().add_registered_node("draft", "1.0.0", "sha256:draft").build()

PROGRAM = """
const reply = graph("reply")
  .channel("ticket")
  .channel("draft")
  .node("write", "draft")
  .edge(START, "write")
  .edge("write", END)
  .seal();

program(function main(input, run) {
  const state = run.graph(reply, { ticket: input.ticket });
  const verdict = run.interrupt({ draft: state.draft }, { id: "approve" });
  return { sent: verdict.approved, text: state.draft };
});
"""

host = vt.LocalProgramHost(registry, "support-team", vt.ProgramRunBudget())
version = host.compile_admit(vt.ProgramSource.from_javascript("reply.js", PROGRAM),
                             vt.ProgramRunBudget())

suspended = host.run(version, {"ticket": "refund"}, vt.ProgramRunBudget())
print(suspended.status, suspended.output)  # Interrupted, waiting at "approve"

finished = host.resume(suspended.run_id, {"approved": True}, "approve").wait()
print(finished.status, finished.output)

try:
    host.compile(vt.ProgramSource.from_javascript("typo.js", PROGRAM.replace('"draft")', '"drafts")')),
                 vt.ProgramRunBudget())
except RuntimeError as error:
    print(error)  # names the unknown node type and where the program text names it
