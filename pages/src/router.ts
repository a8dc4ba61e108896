import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'

export const NOT_FOUND = 'not-found'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'index', component: () => import('@/pages/ChatPage.vue') },
  { path: '/bots', name: 'bots', component: () => import('@/pages/BotsPage.vue') },
  { path: '/history', name: 'history', component: () => import('@/pages/HistoryPage.vue') },
  {
    path: '/assistants/new',
    name: 'assistants-new',
    component: () => import('@/pages/AssistantNewPage.vue'),
  },
  {
    // One path segment only: ([^/]+) is the default pattern of a parameter.
    path: '/assistants/:guid/edit',
    name: 'assistants-guid-edit',
    component: () => import('@/pages/AssistantEditPage.vue'),
  },
  { path: '/settings', name: 'settings', component: () => import('@/pages/SettingsPage.vue') },
  // Anything else: App shows the 404 error page in place of the frame.
  { path: '/:pathMatch(.*)*', name: NOT_FOUND, component: { render: () => null } },
]

export const router = createRouter({
  history: createWebHistory('/'),
  routes,
})
