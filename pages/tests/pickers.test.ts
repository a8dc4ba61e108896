import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, ref, type Component } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import AssistantSelect from '@/components/chat/AssistantSelect.vue'
import CustomSelect from '@/components/chat/CustomSelect.vue'
import { bot, settle } from './support/fixtures'

const BOTS = [bot('Astrologer', 'g-a'), bot('ChatGPT', 'g-c'), bot('Poet', 'g-p')]

let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

// The owner holds the value, as the chat view does; every choice is recorded.
function mountPicker<T>(picker: Component, options: T[], start: T) {
  const value = ref(start)
  const chosen: T[] = []
  const Owner = defineComponent({
    setup: () => () =>
      h(picker, {
        options,
        modelValue: value.value,
        'onUpdate:modelValue': (v: T) => {
          chosen.push(v)
          value.value = v
        },
      }),
  })
  wrapper = mount(Owner, { attachTo: document.body })
  return { w: wrapper, value, chosen }
}

const button = (w: VueWrapper) => w.get('button')
const options = (w: VueWrapper) => w.findAll('[role=option]')
const activeText = (w: VueWrapper) => {
  const id = w.find('[role=listbox]').attributes('aria-activedescendant')
  return id ? w.get(`[id="${id}"]`).text() : null
}

describe('AssistantSelect', () => {
  it('marks and activates the current value by GUID, and a click chooses an option', async () => {
    // A fresh copy of the selection, as init loads it: equal by GUID, not by identity.
    const { w, chosen } = mountPicker(AssistantSelect, BOTS, { ...BOTS[1] })
    expect(button(w).text()).toBe('ChatGPT')
    expect(button(w).attributes()).toMatchObject({ 'aria-haspopup': 'listbox', 'aria-expanded': 'false' })

    await button(w).trigger('click')
    await settle(() => document.activeElement === w.find('[role=listbox]').element)
    expect(button(w).attributes('aria-expanded')).toBe('true')
    expect(options(w).map((o) => [o.text(), o.attributes('aria-selected')])).toEqual([
      ['Astrologer', 'false'],
      ['ChatGPT', 'true'],
      ['Poet', 'false'],
    ])
    expect(activeText(w)).toBe('ChatGPT')
    expect(document.activeElement).toBe(w.find('[role=listbox]').element)

    await options(w)[2].trigger('click')
    await settle(() => !w.find('[role=listbox]').exists() && document.activeElement === button(w).element)
    expect(chosen).toEqual([BOTS[2]])
    expect(button(w).text()).toBe('Poet')
    expect(w.find('[role=listbox]').exists()).toBe(false)
    expect(document.activeElement).toBe(button(w).element)
  })

  it('moves with the arrows, chooses with Enter and closes on Escape without a choice', async () => {
    const { w, chosen } = mountPicker(AssistantSelect, BOTS, BOTS[0])
    await button(w).trigger('keydown', { key: 'ArrowDown' })
    await settle(() => document.activeElement === w.find('[role=listbox]').element)
    const list = w.get('[role=listbox]')
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(activeText(w)).toBe('ChatGPT')
    await list.trigger('keydown', { key: 'Escape' })
    await settle(() => !w.find('[role=listbox]').exists() && document.activeElement === button(w).element)
    expect(chosen).toEqual([])
    expect(w.find('[role=listbox]').exists()).toBe(false)
    expect(document.activeElement).toBe(button(w).element)

    await button(w).trigger('keydown', { key: 'Enter' })
    await settle(() => document.activeElement === w.find('[role=listbox]').element)
    await w.get('[role=listbox]').trigger('keydown', { key: 'End' })
    await w.get('[role=listbox]').trigger('keydown', { key: 'Enter' })
    await settle(() => chosen.length === 1)
    expect(chosen.map((a) => a.name)).toEqual(['Poet'])
  })
})

describe('CustomSelect', () => {
  it('shows a value that is not offered on its button with no option marked', async () => {
    const { w, chosen } = mountPicker(CustomSelect, ['gpt-3.5-turbo', 'gpt-4'], 'gpt-4-turbo')
    expect(button(w).text()).toBe('gpt-4-turbo')
    await button(w).trigger('click')
    await settle(() => options(w).length === 2)
    expect(options(w).map((o) => o.attributes('aria-selected'))).toEqual(['false', 'false'])
    await options(w)[1].trigger('click')
    await settle(() => chosen.length === 1)
    expect(chosen).toEqual(['gpt-4'])
    expect(button(w).text()).toBe('gpt-4')
  })
})
