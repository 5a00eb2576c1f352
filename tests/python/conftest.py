import pytest

from pty_harness import PtySession


@pytest.fixture
def prompt():
    """Starts prompts in child processes on their own pty; all are cleaned up afterwards."""
    sessions = []

    def start(func, *args, **kwargs):
        session = PtySession(func, *args, **kwargs)
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.close()
