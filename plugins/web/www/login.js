// The login form: POST /api/login (urlencoded), then on to ?next=.
// On its own (no common.js), so that it needs nothing behind the login.

const form = document.getElementById('login');
const status = document.getElementById('status');

// Only a path on this server: never somewhere else.
function next() {
  const target = new URLSearchParams(location.search).get('next') || '/';
  return target.startsWith('/') && !target.startsWith('//') && !target.startsWith('/\\') ? target : '/';
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = form.querySelector('button');
  button.disabled = true;
  status.textContent = '';
  try {
    const response = await fetch('/api/login', {
      method: 'POST', credentials: 'same-origin', body: new URLSearchParams(new FormData(form)),
    });
    if (response.ok) {
      location.replace(next());
      return;
    }
    status.textContent = response.status === 401 ? 'Wrong user or password.' : `Login failed (${response.status}).`;
  } catch (error) {
    status.textContent = `Cannot reach the server: ${error.message}`;
  } finally {
    button.disabled = false;
  }
});
